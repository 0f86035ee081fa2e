/** Writes text to the clipboard; false for an empty text (the clipboard is left alone) or a refusal. */
export async function copyTextToClipboard(text: string): Promise<boolean> {
  if (text === '') return false;
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
