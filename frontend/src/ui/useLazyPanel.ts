// A dialog or panel whose code is loaded the first time it is opened, to keep
// start-up small. A failed load closes it again and tells the person.
import type { ComponentType } from 'preact';
import { useState } from 'preact/hooks';
import { logFailure } from '../log';
import { notify } from '../notifications/store';

export function useLazyPanel<P>(load: () => Promise<ComponentType<P>>, title: string) {
  const [Panel, setPanel] = useState<ComponentType<P> | null>(null);
  const [open, setOpen] = useState(false);

  const show = () => {
    setOpen(true);
    if (Panel) return;
    load().then(
      (component) => setPanel(() => component),
      (error: unknown) => {
        setOpen(false);
        logFailure(`Loading the ${title} failed`, error);
        notify('error', `The ${title} could not be loaded.`);
      },
    );
  };

  return { Panel: open ? Panel : null, show, close: () => setOpen(false) };
}
