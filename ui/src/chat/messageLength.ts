// How long a message may be: its text, sealed for the contact, must fit one envelope a relay takes.

/**
 * Bytes the text may take as the body's JSON writes it (escapes included): the native side's bound
 * on a sealed body, 145,904 bytes, less room for the body's other fields. The native side checks
 * the whole body again; this lets the person see it before the text leaves the box.
 */
export const MESSAGE_TEXT_JSON_BYTES = 144_880;

/**
 * The same for a workspace post: it is encrypted for the group first, and that ciphertext travels as
 * Base64 inside the sealed body, so its text has three quarters of the room, less the post's own
 * fields and the group event's.
 */
export const POST_TEXT_JSON_BYTES = 107_520;

const encoder = new TextEncoder();

/** True when the (trimmed) text fits one message, or one post given the post's bound. */
export function fitsOneMessage(text: string, bound: number = MESSAGE_TEXT_JSON_BYTES): boolean {
  // A cheap answer for most texts: no character takes more than six bytes in JSON.
  if (text.length * 6 <= bound) return true;
  return encoder.encode(JSON.stringify(text)).length - 2 <= bound;
}

/** How the native side's refusal of such a message ends, whichever command it came from. */
const NATIVE_REFUSAL = 'Message is too long to send: up to 24,000 characters always fit in one message; send longer text as a file';

/** True for the native refusal of a message past one envelope (a send, an edit, a retry, a forward). */
export const isTooLongRefusal = (text: string) => text.endsWith(NATIVE_REFUSAL);
