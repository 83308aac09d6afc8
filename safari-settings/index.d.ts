// Types of plovane-safari, for require() (index.d.mts has the same for import).

declare namespace plovane {
  /** Options of openSettings() and status(). */
  interface SafariCallOptions {
    /**
     * How long to wait for Safari, in milliseconds (0 to 2147483647). When Safari has not
     * answered by then, the promise resolves with false, as for a call that could not ask
     * Safari, and the late answer is dropped. Without it the promise waits for Safari.
     */
    timeoutMs?: number | undefined;
  }

  /**
   * What a Safari call resolves with: `ok`, Safari reported no error; `enabled`, the extension is
   * enabled (status() only; always false from openSettings()). `false`: Safari could not be
   * asked, or did not answer within `timeoutMs`.
   */
  type SafariResult = { ok: boolean; enabled: boolean } | false;
}

declare const plovane: {
  /** Registers the running application's bundle with the system; false outside the Plovane bundle. */
  register(): boolean;
  /** Asks Safari to show the settings of the Plovane extension. Never rejects. */
  openSettings(options?: plovane.SafariCallOptions): Promise<plovane.SafariResult>;
  /** Asks Safari whether the Plovane extension is enabled. Never rejects. */
  status(options?: plovane.SafariCallOptions): Promise<plovane.SafariResult>;
};

export = plovane;
