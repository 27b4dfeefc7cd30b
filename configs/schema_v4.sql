-- Dictionary entries can be switched off; existing entries stay on. Runs inside the upgrade's
-- transaction.

ALTER TABLE dictionary_entries ADD COLUMN enabled INTEGER DEFAULT 1;
