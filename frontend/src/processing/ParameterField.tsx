/**
 * One parameter of a processing form: a list to choose from when there are
 * choices (with an empty "(none)" entry when the parameter may be left out),
 * otherwise a number or text box.
 */
export function ParameterField({
  label,
  value,
  onChange,
  choices,
  optional = false,
  type,
  min,
  max,
}: {
  label: string;
  value: string;
  onChange(text: string): void;
  choices?: readonly string[];
  optional?: boolean;
  type?: string;
  min?: number;
  max?: number;
}) {
  return (
    <label class="text-field">
      <span>{label}</span>
      {choices ? (
        <select value={value} onChange={(e) => onChange(e.currentTarget.value)}>
          {optional && <option value="">(none)</option>}
          {choices.map((choice) => (
            <option key={choice} value={choice}>
              {choice}
            </option>
          ))}
        </select>
      ) : (
        <input
          type={type === 'number' ? 'number' : 'text'}
          min={min}
          max={max}
          step="any"
          value={value}
          onInput={(e) => onChange(e.currentTarget.value)}
        />
      )}
    </label>
  );
}
