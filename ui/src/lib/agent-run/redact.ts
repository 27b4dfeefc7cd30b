// The instruction of a follow-up as the card shows it: short, and without paths or credentials.

export const INSTRUCTION_MAX_CHARS = 80;

const WINDOWS_PATH = /\b[A-Za-z]:[\\/][^\s)]*/g;
const UNIX_PATH = /(?<![\w/])\/(?:Users|home|root|Volumes|private|tmp|var|Applications|Library|opt)(?:\/[^\s)]*)?/g;
const BEARER = /\bBearer\s+[A-Za-z0-9._~+/=-]+/g;
const KEY_ASSIGNMENT = /\b([A-Za-z0-9_-]*(?:api[_-]?key|secret[_-]?key|access[_-]?token|auth[_-]?token|api[_-]?token|id[_-]?token))\s*[:=]\s*["']?[A-Za-z0-9._~+/=-]{4,}["']?/gi;
const FIELD_WORDS = /\b(?:file_path|absolute_path|filepath|delta_args|api_key|API_KEY|secret_key|x-api-key|api_token|access_token|auth_token|id_token)\b/g;

export function redactInstruction(text: string): string {
  let out = text.replace(/\s+/g, ' ').trim();
  const chars = Array.from(out);
  if (chars.length > INSTRUCTION_MAX_CHARS) out = `${chars.slice(0, INSTRUCTION_MAX_CHARS).join('')}...`;
  return out
    .replace(WINDOWS_PATH, '<path>')
    .replace(UNIX_PATH, '<path>')
    .replace(BEARER, '<auth-token>')
    .replace(KEY_ASSIGNMENT, '<auth-key>')
    .replace(FIELD_WORDS, '<field>');
}
