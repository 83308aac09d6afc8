// Types of plovane-safari/testing for import: the default export is the object that require() gives.

import testing from './testing.js';

export type SafariCallOptions = testing.SafariCallOptions;
export type SafariResult = testing.SafariResult;
export type SetAnswer = testing.SetAnswer;
export type AnswerOptions = testing.AnswerOptions;
export type RecordedCall = testing.RecordedCall;

export declare function register(): boolean;
export declare function openSettings(options?: SafariCallOptions): Promise<SafariResult>;
export declare function status(options?: SafariCallOptions): Promise<SafariResult>;
export declare const answer: typeof testing.answer;
export declare const calls: typeof testing.calls;
export declare function reset(): void;
export declare const NEVER: typeof testing.NEVER;

export default testing;
