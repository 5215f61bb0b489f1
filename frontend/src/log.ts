/** The text of a rejection: native commands reject with a sentence, page code with an Error. */
export function errorMessage(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/** Logs a failure that Quillmor tolerates and works around. */
export function logFailure(what: string, error: unknown): void {
  console.warn(`[Quillmor] ${what}:`, errorMessage(error));
}
