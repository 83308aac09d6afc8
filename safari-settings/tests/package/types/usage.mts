// How the desktop application uses the package through import; must compile.

import plovane, { openSettings, register, status } from 'plovane-safari';
import type { SafariCallOptions, SafariResult } from 'plovane-safari';

const registered: boolean = register();
const options: SafariCallOptions = { timeoutMs: 500 };
const shown: SafariResult = await openSettings(options);
const state = await status();
const enabled: boolean = state !== false && state.ok && state.enabled;
await plovane.status({ timeoutMs: undefined });
plovane.status = async () => ({ ok: true, enabled: true });

// The test double, through import.
import double, { answer, NEVER, status as doubleStatus } from 'plovane-safari/testing';
import type { SetAnswer } from 'plovane-safari/testing';

const never: SetAnswer = NEVER;
answer.status(never);
answer.openSettings({ ok: false, enabled: false });
const doubled: SafariResult = await doubleStatus({ timeoutMs: 10 });
double.reset();

export const seen = [registered, shown, enabled, doubled];
