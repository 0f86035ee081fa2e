// Turning a chosen, dropped, pasted or recorded file into the record a message uploads.

export interface PendingAttachment {
  filename: string;
  mime_type: string;
  data_b64: string;
  size_bytes: number;
  preview_url: string | null;
}

export const ATTACHMENT_LIMIT_BYTES = 4_194_304;
export const IMAGE_REENCODE_LIMIT_BYTES = 1_572_864;
const MAX_SIDES = [1920, 1440, 1080, 720] as const;
const JPEG_QUALITIES = [0.85, 0.72, 0.58, 0.44] as const;
const BASE64_SLICE = 32_768;
const MIB = 1_048_576;

export function formatByteSize(n: number): string {
  if (n < 1_024) return `${n} B`;
  if (n < MIB) return `${(n / 1_024).toFixed(1)} KiB`;
  return `${(n / MIB).toFixed(2)} MiB`;
}

/** Standard padded Base64, built slice by slice so no call receives millions of arguments. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += BASE64_SLICE) {
    binary += String.fromCharCode(...bytes.subarray(i, i + BASE64_SLICE));
  }
  return btoa(binary);
}

/** The local time as six digits HHMMSS, for generated file names. */
export function localTimeDigits(date = new Date()): string {
  return [date.getHours(), date.getMinutes(), date.getSeconds()].map((n) => String(n).padStart(2, '0')).join('');
}

export interface OptimizedImage {
  blob: Blob;
  mimeType: 'image/jpeg';
  extension: '.jpg';
}

function loadImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error('Failed to decode image'));
    image.src = url;
  });
}

function encodeJpeg(canvas: HTMLCanvasElement, quality: number): Promise<Blob | null> {
  return new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', quality));
}

/** Re-encodes an image as a JPEG of at most 1.5 MiB: largest side and best quality first. */
export async function optimizeImage(image: Blob): Promise<OptimizedImage> {
  const url = URL.createObjectURL(image);
  try {
    const decoded = await loadImage(url);
    const width = Math.max(1, decoded.naturalWidth || decoded.width);
    const height = Math.max(1, decoded.naturalHeight || decoded.height);
    for (const side of MAX_SIDES) {
      const scale = Math.min(1, side / Math.max(width, height));
      const canvas = document.createElement('canvas');
      canvas.width = Math.max(1, Math.round(width * scale));
      canvas.height = Math.max(1, Math.round(height * scale));
      const context = canvas.getContext('2d');
      if (!context) break;
      context.drawImage(decoded, 0, 0, canvas.width, canvas.height);
      for (const quality of JPEG_QUALITIES) {
        const blob = await encodeJpeg(canvas, quality);
        if (blob && blob.size <= IMAGE_REENCODE_LIMIT_BYTES) return { blob, mimeType: 'image/jpeg', extension: '.jpg' };
      }
    }
    throw new Error('Image could not be optimized below 4 MiB chunked E2EE limit.');
  } finally {
    URL.revokeObjectURL(url);
  }
}

function jpegName(name: string): string {
  if (/\.jpe?g$/i.test(name)) return name;
  const dot = name.lastIndexOf('.');
  return dot > 0 ? `${name.slice(0, dot)}.jpg` : `${name}.jpg`;
}

/** Reads a file for upload; large images are re-encoded first. Fails with a message text. */
export async function readAttachmentFile(
  file: File,
  optimize: (image: Blob) => Promise<OptimizedImage> = optimizeImage,
): Promise<PendingAttachment> {
  let filename = file.name || 'file.bin';
  let mimeType = file.type || 'application/octet-stream';
  let data: Blob = file;
  if (mimeType.startsWith('image/') && file.size > IMAGE_REENCODE_LIMIT_BYTES) {
    const optimized = await optimize(file);
    data = optimized.blob;
    mimeType = optimized.mimeType;
    filename = jpegName(filename);
  }
  if (data.size === 0) throw new Error('Selected file is empty.');
  if (data.size > ATTACHMENT_LIMIT_BYTES) {
    throw new Error(`File is ${(data.size / MIB).toFixed(2)} MiB; chunked E2EE attachments support up to 4.00 MiB.`);
  }
  const dataB64 = bytesToBase64(new Uint8Array(await data.arrayBuffer()));
  return {
    filename,
    mime_type: mimeType,
    data_b64: dataB64,
    size_bytes: data.size,
    preview_url: mimeType.startsWith('image/') ? `data:${mimeType};base64,${dataB64}` : null,
  };
}

/** The first pasted image; a nameless screenshot gets a name with the local time. */
export function takePastedImage(event: Pick<ClipboardEvent, 'clipboardData'>): File | null {
  for (const item of Array.from(event.clipboardData?.items ?? [])) {
    if (item.kind !== 'file' || !item.type.startsWith('image/')) continue;
    const file = item.getAsFile();
    if (!file) continue;
    if (file.name && file.name !== 'image.png') return file;
    const extension = file.type.includes('jpeg') ? 'jpg' : file.type.includes('webp') ? 'webp' : 'png';
    return new File([file], `screenshot-${localTimeDigits()}.${extension}`, { type: file.type });
  }
  return null;
}

/** A composer's paste handler: a pasted image becomes the attachment instead of pasted text. */
export function pastedImageHandler(onImage: (file: File) => void) {
  return (event: Pick<ClipboardEvent, 'clipboardData' | 'preventDefault'>): void => {
    const image = takePastedImage(event);
    if (!image) return;
    event.preventDefault();
    onImage(image);
  };
}

/** An error's message for the composer's error box. */
export function failureText(reason: unknown): string {
  return typeof reason === 'string' ? reason : reason instanceof Error ? reason.message : String(reason);
}
