// The catalogue: every text file's rows merged into one table per locale. All five tables are
// built when the module loads, so switching language never waits for a download.

import { ROW_FIELD, SUPPORTED_LOCALES, type Locale, type Rows } from './types';
import account from './texts/account';
import agent from './texts/agent';
import capsule from './texts/capsule';
import feedback from './texts/feedback';
import history from './texts/history';
import home from './texts/home';
import main from './texts/main';
import models from './texts/models';
import onboarding from './texts/onboarding';
import plaza from './texts/plaza';
import result from './texts/result';
import reward from './texts/reward';
import settingsKeys from './texts/settings-keys';
import settingsGeneral from './texts/settings-general';
import settingsMore from './texts/settings-more';
import shared from './texts/shared';
import signin from './texts/signin';
import tray from './texts/tray';
import update from './texts/update';

/** The source files, in no particular order; a key must appear in exactly one of them. */
export const TEXT_FILES: Readonly<Record<string, Rows>> = {
  account,
  agent,
  capsule,
  feedback,
  history,
  home,
  main,
  models,
  onboarding,
  plaza,
  result,
  reward,
  'settings-keys': settingsKeys,
  'settings-general': settingsGeneral,
  'settings-more': settingsMore,
  shared,
  signin,
  tray,
  update,
};

function buildTables(): Record<Locale, ReadonlyMap<string, string>> {
  const tables = {} as Record<Locale, Map<string, string>>;
  for (const locale of SUPPORTED_LOCALES) tables[locale] = new Map();
  for (const rows of Object.values(TEXT_FILES)) {
    for (const [key, texts] of Object.entries(rows)) {
      for (const locale of SUPPORTED_LOCALES) tables[locale].set(key, texts[ROW_FIELD[locale]]);
    }
  }
  return tables;
}

export const CATALOGUE: Readonly<Record<Locale, ReadonlyMap<string, string>>> = buildTables();
