// Plugs the reward and the tool plaza into the main window's frame: the plaza drawn into its
// section with its link handler, the one reward state behind the card, chip and dot, and the
// frame's refresh points (entering the plaza, new history records, a change of user).
import { invoke } from '../../../lib/ipc';
import { getAuthClient, getCurrentUser, onCurrentUserChange } from '../account/current-user';
import { frameHooks } from '../frame/hooks';
import { copyText, showToast } from '../frame/start';
import { focusRelaymintCard, installPlazaLinks, mountPlaza } from '../plaza/plaza';
import { installRewardActions } from './reward-actions';
import { RewardModel } from './reward-state';
import { renderReward } from './reward-view';

function accountClient() {
  try {
    return getAuthClient();
  } catch {
    return null;
  }
}

const reward = new RewardModel({
  userId: () => getCurrentUser()?.id ?? null,
  client: accountClient,
  render: (state) => renderReward(document, state),
});

onCurrentUserChange(() => reward.userChanged());

frameHooks.mountPlaza = (container) => {
  mountPlaza(container);
  installPlazaLinks(document, invoke);
  installRewardActions(document, {
    invoke,
    claim: () => void reward.claimRewardNow(),
    copyText,
    showToast: (code, message) => showToast(code, message),
    focusCard: () => focusRelaymintCard(document),
  });
  reward.render();
};
frameHooks.refreshReward = () => void reward.refreshReward();
frameHooks.refreshRewardThrottled = () => reward.refreshRewardThrottled();
