// How the desktop application uses the package through require(); must compile.

import plovane = require('plovane-safari');

export async function check(): Promise<boolean> {
  const options: plovane.SafariCallOptions = {};
  const result: plovane.SafariResult = await plovane.status(options);
  if (result === false) return plovane.register();
  return result.enabled && (await plovane.openSettings({ timeoutMs: 100 })) !== false;
}

// The test double, with the same types.
import double = require('plovane-safari/testing');

export async function withDouble(): Promise<boolean> {
  double.answer.status({ ok: true, enabled: true }, { delayMs: 5 });
  double.answer.openSettings(double.NEVER);
  const result: plovane.SafariResult = await double.status({ timeoutMs: 100 });
  double.reset();
  return result !== false && result.enabled && double.calls.length === 0;
}
