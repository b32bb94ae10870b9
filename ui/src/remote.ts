// How views read the server's lists and run their actions.

import { useEffect, useState } from "react";
import { errorText } from "./commands";

export interface Remote<T> {
  /** The last value read; null until the first read succeeds. */
  data: T | null;
  /** The text of the last failure; null after a success. */
  error: string | null;
  /** Reads again now. */
  reload: () => void;
}

/**
 * Holds one remote read for one view. It reads when the view is shown and again whenever
 * a dependency or the reload counter changes (compared by value, one by one; `read` itself
 * is not compared). The previous data and error stay until the new read ends; a failure
 * keeps the data; the answer of a read that a newer one (or the view's going) superseded
 * is dropped.
 */
export function useRemote<T>(read: () => Promise<T>, deps: readonly unknown[]): Remote<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [reloads, setReloads] = useState(0);

  useEffect(() => {
    let current = true;
    read().then(
      (value) => {
        if (!current) return;
        setData(() => value);
        setError(null);
      },
      (reason: unknown) => {
        if (current) setError(errorText(reason));
      },
    );
    return () => {
      current = false;
    };
    // `read` is deliberately left out: a view makes a new closure at every drawing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, reloads]);

  const [reload] = useState(() => () => setReloads((n) => n + 1));
  return { data, error, reload };
}

/** Where an action puts its failure: called with null when the action starts. */
export type ErrorSlot = (text: string | null) => void;

/**
 * Runs an action the page reports on: clears the slot, calls the steps one after another
 * (each after the previous answer) and stops at the first rejection, whose text goes into
 * the slot after the prefix, unchanged. Resolves with the last step's answer wrapped as
 * `{ ok: true }`, or `{ ok: false }` after a rejection; it never rejects itself.
 */
export async function runAction<T>(
  slot: ErrorSlot,
  prefix: string,
  ...steps: [...(() => Promise<unknown>)[], () => Promise<T>]
): Promise<{ ok: true; value: T } | { ok: false }> {
  slot(null);
  let value: unknown = undefined;
  for (const step of steps) {
    try {
      value = await step();
    } catch (reason) {
      slot(prefix + errorText(reason));
      return { ok: false };
    }
  }
  return { ok: true, value: value as T };
}
