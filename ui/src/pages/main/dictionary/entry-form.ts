// The dictionary form's fields read into the input that add and update send, with the two checks
// made before anything is sent. Everything here is pure, so the rules are tested without a page.

/** An entry as list_user_dictionary_entries answers it (the fields the view reads). */
export interface DictionaryEntry {
  id: number;
  term: string;
  aliases: string[];
  type: string;
  layer: string[];
  scope: string[];
  priority: number;
  language: string | null;
  case_sensitive: boolean;
  style_only: boolean;
  notes: string | null;
  is_user_defined: boolean;
  enabled: boolean;
  created_at: string | null;
  updated_at: string | null;
  source: string;
}

/** The input object add and update receive. */
export interface DictionaryEntryInput {
  term: string;
  aliases: string[];
  scope: string[];
  priority: number;
  notes: string | null;
  // Carried over from the entry being edited, which the form does not show.
  type?: string;
  layer?: string[];
  language?: string | null;
  case_sensitive?: boolean;
  style_only?: boolean;
}

/** The raw texts of the form's fields. */
export interface EntryFormFields {
  term: string;
  aliases: string;
  priority: string;
  notes: string;
}

export type FormReading = { ok: true; input: DictionaryEntryInput } | { ok: false; errorKey: string };

/** A new entry serves every scope. */
export const ALL_SCOPES: readonly string[] = ['general', 'code', 'customer_service', 'creative'];
export const DEFAULT_PRIORITY_TEXT = '50';
export const MAX_PRIORITY = 100;
export const MAX_TERM_CHARS = 128;

const ALIAS_SEPARATORS = /[,\n，、]/;

/** Pieces split at ASCII and full-width commas, ideographic commas and line breaks; blanks and repeats dropped. */
export function splitAliases(text: string): string[] {
  const out: string[] = [];
  for (const piece of text.split(ALIAS_SEPARATORS)) {
    const alias = piece.trim();
    if (alias !== '' && !out.includes(alias)) out.push(alias);
  }
  return out;
}

/** A whole number 0..100, the empty field taken as 50; null for anything else. */
export function parsePriority(text: string): number | null {
  const source = text.trim() === '' ? DEFAULT_PRIORITY_TEXT : text;
  const value = Number(source);
  if (!Number.isInteger(value) || value < 0 || value > MAX_PRIORITY) return null;
  return value;
}

/**
 * The form as the input to send, or the catalogue key of the first failed check. When `editing` is
 * given, the fields the form does not show keep that entry's values, so saving an edit never drops
 * a learned entry's layers or a case-sensitive flag.
 */
export function readEntryForm(fields: EntryFormFields, editing?: DictionaryEntry): FormReading {
  const term = fields.term.trim();
  if (term === '') return { ok: false, errorKey: 'settings.dict.termRequired' };
  const priority = parsePriority(fields.priority);
  if (priority === null) return { ok: false, errorKey: 'settings.dict.priorityRange' };
  const notes = fields.notes.trim();
  const input: DictionaryEntryInput = {
    term,
    aliases: splitAliases(fields.aliases),
    scope: editing ? [...editing.scope] : [...ALL_SCOPES],
    priority,
    notes: notes === '' ? null : notes,
  };
  if (editing) {
    input.type = editing.type;
    input.layer = [...editing.layer];
    input.language = editing.language;
    input.case_sensitive = editing.case_sensitive;
    input.style_only = editing.style_only;
  }
  return { ok: true, input };
}
