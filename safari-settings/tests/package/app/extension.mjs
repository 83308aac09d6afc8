// The same application code written for import, with a named import.

import { status } from 'plovane-safari';

export async function extensionEnabled() {
  const result = await status({ timeoutMs: 2000 });
  return result !== false && result.ok && result.enabled;
}
