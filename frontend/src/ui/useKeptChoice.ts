import { useState } from 'preact/hooks';

/** A form's choice kept in `memory` while the page lives, so the form opens again as it was left. */
export function useKeptChoice<T>(memory: { value: T }): [T, (next: T) => void] {
  const [choice, setHere] = useState<T>(memory.value);
  const choose = (next: T) => {
    memory.value = next;
    setHere(next);
  };
  return [choice, choose];
}
