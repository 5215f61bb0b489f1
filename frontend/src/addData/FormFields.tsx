// Fields that several Add data forms share, so they read and behave alike.
import { connectionLabel } from '../postgis/connectionLabel';
import { savedConnectionList } from '../postgis/connections';

/** The optional name a new layer gets instead of its source's. */
export function LayerNameField({ value, onChange }: { value: string; onChange(text: string): void }) {
  return (
    <label class="text-field">
      <span>Layer name (optional)</span>
      <input type="text" value={value} onInput={(e) => onChange(e.currentTarget.value)} />
    </label>
  );
}

/** A PostgreSQL connection string; masked like a password because it may hold one. */
export function ConnectionStringField({ value, onChange }: { value: string; onChange(text: string): void }) {
  return (
    <label class="text-field">
      <span>Connection string</span>
      <input
        type="password"
        autoComplete="off"
        placeholder="postgresql://user:password@host:5432/database"
        value={value}
        onInput={(e) => onChange(e.currentTarget.value)}
      />
    </label>
  );
}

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
