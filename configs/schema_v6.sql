-- Dictionary entries remember where they came from: 'manual' for the user's own (every entry so
-- far), 'auto' for learned ones. Runs outside any transaction.

ALTER TABLE dictionary_entries ADD COLUMN source TEXT DEFAULT 'manual';
