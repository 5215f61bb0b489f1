import type { SourceFormProps } from '../layers/model';
import { isMobileDevice, isNativeShell } from '../native/bridge';
import { MartinSource } from '../servers/MartinSource';
import { PostgisSource } from '../postgis/PostgisSource';
import { useKeptChoice } from '../ui/useKeptChoice';

type Server = 'martin' | 'database';
const lastServer: { value: Server } = { value: 'martin' };

/**
 * The PostgreSQL entry of Add data. On a mobile device the database renders
 * the tiles itself; on the desktop a local Martin server serves them, and the
 * tiles rendered by the database can be chosen instead.
 */
export function PostgresEntry({ onAdd }: SourceFormProps) {
  const [server, setServer] = useKeptChoice(lastServer);
  if (isNativeShell() && isMobileDevice()) return <PostgisSource onAdd={onAdd} />;
  if (!isNativeShell()) return <MartinSource onAdd={onAdd} />;
  const choice = (value: Server, text: string) => (
    <label class="tab">
      <input type="radio" name="pg-server" checked={server === value} onChange={() => setServer(value)} /> {text}
    </label>
  );
  return (
    <>
      <div class="tabs choices server-choice" role="radiogroup" aria-label="Tiles served by">
        {choice('martin', 'Martin tile server')}
        {choice('database', 'Rendered by the database')}
      </div>
      {server === 'martin' ? <MartinSource onAdd={onAdd} /> : <PostgisSource onAdd={onAdd} />}
    </>
  );
}
