// How the desktop application uses the package through require(); must compile.

import plovane = require('plovane-safari');

export async function check(): Promise<boolean> {
  const options: plovane.SafariCallOptions = {};
  const result: plovane.SafariResult = await plovane.status(options);
  if (result === false) return plovane.register();
  return result.enabled && (await plovane.openSettings({ timeoutMs: 100 })) !== false;
}
