/** The message under a source's form when its action failed. */
export function FormProblem({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p class="form-error" role="alert">
      {text}
    </p>
  );
}
