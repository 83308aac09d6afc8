// Types of plovane-safari/testing, for require() (testing.d.mts has the same for import).

import plovane = require('./index.js');

/** Safari takes the request and never answers. */
declare const NEVER: unique symbol;

declare namespace testing {
  type SafariCallOptions = plovane.SafariCallOptions;
  type SafariResult = plovane.SafariResult;
  /** What a Safari call of the double answers: a result, or NEVER (Safari never answers). */
  type SetAnswer = SafariResult | typeof NEVER;
  interface AnswerOptions {
    /** Milliseconds before the answer comes (0 to 2147483647); 0 by default. */
    delayMs?: number | undefined;
  }
  interface RecordedCall {
    name: 'register' | 'openSettings' | 'status';
    args: unknown[];
  }
}

declare const testing: {
  /** As the package's: the answer set by answer.register() (false until then). */
  register(): boolean;
  /** As the package's: the answer set by answer.openSettings() ({ ok: true, enabled: false } until then). */
  openSettings(options?: testing.SafariCallOptions): Promise<testing.SafariResult>;
  /** As the package's: the answer set by answer.status() ({ ok: true, enabled: false } until then). */
  status(options?: testing.SafariCallOptions): Promise<testing.SafariResult>;
  /** Sets what the functions answer from now on. A shape the module never gives throws a TypeError. */
  readonly answer: {
    register(value: boolean): void;
    status(value: testing.SetAnswer, options?: testing.AnswerOptions): void;
    openSettings(value: { ok: boolean; enabled: false } | false | typeof NEVER,
      options?: testing.AnswerOptions): void;
  };
  /** Every call of the three functions, in order, with its arguments. */
  readonly calls: readonly testing.RecordedCall[];
  /** Back to the answers above, with no calls recorded. */
  reset(): void;
  readonly NEVER: typeof NEVER;
};

export = testing;
