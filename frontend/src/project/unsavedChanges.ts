/** The answers to the question whether unsaved changes are saved before the project is replaced or closed. */
export type PromptChoice = 'save' | 'discard' | 'cancel';
