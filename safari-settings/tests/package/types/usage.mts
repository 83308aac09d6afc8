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

export const seen = [registered, shown, enabled];
