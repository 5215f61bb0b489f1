import type { Algorithm } from '../processingServer/client';

/** The choice of one of the server's tools, with the chosen tool's description under it. */
export function ToolChoice({
  label,
  tools,
  value,
  onChange,
}: {
  label: string;
  tools: Algorithm[];
  value: string;
  onChange(id: string): void;
}) {
  const chosen = tools.find((t) => t.id === value);
  return (
    <>
      <label class="text-field">
        <span>{label}</span>
        <select value={value} onChange={(e) => onChange(e.currentTarget.value)}>
          {tools.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name ?? t.id}
            </option>
          ))}
        </select>
      </label>
      {chosen?.description && <p class="server-note">{chosen.description}</p>}
    </>
  );
}
