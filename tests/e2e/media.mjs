// Files a conversation of photos is made of: photographs as heavy as a phone's, which no
// compression makes lighter, and a short voice note.
import { randomBytes } from 'node:crypto';
import { crc32, deflateSync } from 'node:zlib';

export const PHOTO_WIDTH = 1024;
export const PHOTO_BYTES = 4 * 1024 * 1024;
export const VOICE_SECONDS = 0.5;

function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])));
  return Buffer.concat([head, data, crc]);
}

function png(width, height, pixels) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8); // 8-bit RGB, no interlace
  const rows = Buffer.alloc(height * (1 + width * 3));
  for (let y = 0; y < height; y += 1) pixels.copy(rows, y * (1 + width * 3) + 1, y * width * 3, (y + 1) * width * 3);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', deflateSync(rows, { level: 0 })),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

/**
 * A PNG of random pixels, PHOTO_WIDTH wide and as tall as fits in `maxBytes`: stored without
 * compression, so it weighs what a phone photo does. Every call gives another picture.
 */
export function noisePhoto(maxBytes = PHOTO_BYTES) {
  let height = Math.floor(maxBytes / (1 + PHOTO_WIDTH * 3));
  const pixels = randomBytes(height * PHOTO_WIDTH * 3);
  for (;;) {
    const file = png(PHOTO_WIDTH, height, pixels);
    if (file.length <= maxBytes) return file;
    height -= 4;
  }
}

/** A WAV voice note: VOICE_SECONDS of a 440 Hz tone, 8 kHz 16-bit mono. */
export function voiceNote() {
  const rate = 8000;
  const samples = Math.round(rate * VOICE_SECONDS);
  const file = Buffer.alloc(44 + samples * 2);
  file.write('RIFF', 0, 'latin1');
  file.writeUInt32LE(36 + samples * 2, 4);
  file.write('WAVEfmt ', 8, 'latin1');
  file.writeUInt32LE(16, 16);
  file.writeUInt16LE(1, 20);
  file.writeUInt16LE(1, 22);
  file.writeUInt32LE(rate, 24);
  file.writeUInt32LE(rate * 2, 28);
  file.writeUInt16LE(2, 32);
  file.writeUInt16LE(16, 34);
  file.write('data', 36, 'latin1');
  file.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i += 1) file.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return file;
}
