// Types of plovane-safari for import: the default export is the object that require() gives.

import plovane from './index.js';

export type SafariCallOptions = plovane.SafariCallOptions;
export type SafariResult = plovane.SafariResult;

export declare function register(): boolean;
export declare function openSettings(options?: SafariCallOptions): Promise<SafariResult>;
export declare function status(options?: SafariCallOptions): Promise<SafariResult>;

export default plovane;
