// A barcode-like picture of a safety number. It encodes nothing a scanner could read: the modules
// come from a xorshift128 generator seeded by a hash of the payload, so equal payloads draw equal
// pictures on both devices and different ones differ visibly. All arithmetic is on 32-bit words.

export const PATTERN_SIZE = 25;

export interface SafetyPattern {
  size: number;
  modules: boolean[][];
}

type State = [number, number, number, number];

export function safetyPatternSeed(text: string): State {
  let h0 = 2166136261;
  let h1 = 2654435769;
  let h2 = 2246822507;
  let h3 = 3266489909;
  for (let k = 0; k < text.length; k += 1) {
    const c = text.charCodeAt(k);
    h0 = Math.imul(h0 ^ c, 16777619) >>> 0;
    h1 = Math.imul(h1 ^ ((c + k) & 255), 2246822507) >>> 0;
    h2 = Math.imul(h2 ^ ((c << 3) >>> 0), 3266489909) >>> 0;
    h3 = Math.imul(h3 ^ (c + 81), 668265261) >>> 0;
  }
  return [h0 || 1, h1 || 2, h2 || 3, h3 || 4];
}

export function safetyPatternNextBit(s: State): number {
  let t = s[3];
  const n = s[0];
  s[3] = s[2];
  s[2] = s[1];
  s[1] = n;
  t = (t ^ (t << 11)) >>> 0;
  t = (t ^ (t >>> 8)) >>> 0;
  s[0] = (t ^ n ^ (n >>> 19)) >>> 0;
  return s[0] & 1;
}

function placeFinderPattern(modules: boolean[][], reserved: boolean[][], top: number, left: number): void {
  for (let a = -1; a <= 7; a += 1) {
    for (let b = -1; b <= 7; b += 1) {
      const r = top + a;
      const c = left + b;
      if (r < 0 || c < 0 || r >= PATTERN_SIZE || c >= PATTERN_SIZE) continue;
      reserved[r]![c] = true;
      const inside = a >= 0 && a <= 6 && b >= 0 && b <= 6;
      const border = a === 0 || a === 6 || b === 0 || b === 6;
      const centre = a >= 2 && a <= 4 && b >= 2 && b <= 4;
      modules[r]![c] = inside && (border || centre);
    }
  }
}

export function buildSafetyPattern(payload: string): SafetyPattern {
  const grid = () => Array.from({ length: PATTERN_SIZE }, () => Array<boolean>(PATTERN_SIZE).fill(false));
  const modules = grid();
  const reserved = grid();
  placeFinderPattern(modules, reserved, 0, 0);
  placeFinderPattern(modules, reserved, 0, 18);
  placeFinderPattern(modules, reserved, 18, 0);
  for (let i = 8; i <= 16; i += 1) {
    reserved[6]![i] = true;
    reserved[i]![6] = true;
    modules[6]![i] = i % 2 === 0;
    modules[i]![6] = i % 2 === 0;
  }
  const state = safetyPatternSeed(payload);
  for (let r = 0; r < PATTERN_SIZE; r += 1) {
    for (let c = 0; c < PATTERN_SIZE; c += 1) {
      if (!reserved[r]![c]) modules[r]![c] = safetyPatternNextBit(state) === 1;
    }
  }
  return { size: PATTERN_SIZE, modules };
}

export function safetyPatternPath(pattern: SafetyPattern): string {
  let path = '';
  pattern.modules.forEach((row, y) =>
    row.forEach((dark, x) => {
      if (dark) path += `M${x} ${y}h1v1h-1z`;
    }),
  );
  return path;
}
