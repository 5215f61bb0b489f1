// Fields that several Add data forms share, so they read and behave alike.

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
