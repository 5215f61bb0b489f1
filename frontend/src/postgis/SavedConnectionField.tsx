import { connectionLabel } from '../credentials/connectionLabel';
import { savedConnectionList } from './connections';

/** The PostgreSQL connections saved earlier, shown by their labels (secrets masked); none saved, no field. */
export function SavedConnectionField({ onPick }: { onPick(connection: string): void }) {
  const saved = savedConnectionList();
  if (saved.length === 0) return null;
  return (
    <label class="text-field">
      <span>Saved connection</span>
      {/* Options carry positions, not connection strings, so no password sits in the page's markup. */}
      <select
        data-testid="saved-connection"
        value=""
        onChange={(e) => e.currentTarget.value && onPick(saved[Number(e.currentTarget.value)])}
      >
        <option value="">Choose…</option>
        {saved.map((s, i) => (
          <option key={s} value={String(i)}>
            {connectionLabel(s)}
          </option>
        ))}
      </select>
    </label>
  );
}
