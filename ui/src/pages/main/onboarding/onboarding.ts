// Stand-in until "Onboarding, start gate and voice gate" lands.
export function openOnboarding(step = 0): void {
  console.info(`[onboarding] no onboarding to open (step ${step})`);
}
