// The reward's buttons: claim, copy the code (one copy per button at a time), open the relay's
// redemption page, and the sidebar chip that brings the relay card into view.
import { t } from '../../../lib/i18n';
import type { Invoke } from '../account/auth-client';
import { IDS, redeemUrl } from './reward-view';

/** How long the copy button says the code was copied. */
export const COPIED_MS = 1600;
export const COPY_ERROR_CODE = 'REWARD_COPY_ERR';
export const REDEEM_FAILED_LINE = '[reward] open redeem link failed';

export interface RewardActionDeps {
  invoke: Invoke;
  claim(): void;
  copyText(text: string): Promise<boolean>;
  showToast(code: string, message: string): void;
  focusCard(): void;
}

const copying = new WeakSet<HTMLButtonElement>();

export async function copyCode(button: HTMLButtonElement, deps: Pick<RewardActionDeps, 'copyText' | 'showToast'>): Promise<void> {
  if (copying.has(button)) return;
  copying.add(button);
  button.disabled = true;
  let copied = false;
  try {
    copied = await deps.copyText(button.dataset.code ?? '');
  } catch {
    copied = false;
  }
  if (copied) {
    const before = button.textContent;
    button.textContent = t('reward.copied');
    await new Promise((resolve) => setTimeout(resolve, COPIED_MS));
    button.textContent = before;
  } else {
    deps.showToast(COPY_ERROR_CODE, t('settings.help.copyFailed'));
  }
  button.disabled = false;
  copying.delete(button);
}

export async function openRedeem(code: string, invoke: Invoke): Promise<void> {
  try {
    await invoke('plugin:opener|open_url', { url: redeemUrl(code) });
  } catch {
    console.warn(REDEEM_FAILED_LINE);
  }
}

/** One click handler on `root` for the chip and every reward button, drawn or redrawn. */
export function installRewardActions(root: Document | HTMLElement, deps: RewardActionDeps): void {
  root.addEventListener('click', (e) => {
    const target = e.target as Element | null;
    if (target?.closest?.(`#${IDS.chip}`)) {
      deps.focusCard();
      return;
    }
    const button = target?.closest?.<HTMLElement>('[data-reward-action]');
    if (!button) return;
    const action = button.dataset.rewardAction;
    if (action === 'claim') deps.claim();
    else if (action === 'copy' && button instanceof HTMLButtonElement) void copyCode(button, deps);
    else if (action === 'redeem') void openRedeem(button.dataset.code ?? '', deps.invoke);
  });
}
