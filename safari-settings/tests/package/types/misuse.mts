// Mistakes the declarations must catch. Each line marked "error TSnnnn" must give exactly
// that error, and no other line any.

import { status } from 'plovane-safari';
import { answer } from 'plovane-safari/testing';

await status({ timeout: 500 }); // error TS2561
const result = await status();
const enabled: boolean = result.enabled; // error TS2339
answer.openSettings({ ok: true, enabled: true }); // error TS2322
export { enabled };
