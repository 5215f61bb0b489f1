/** Replaces the text of the start-up placeholder while start-up waits on something. */
export function showStartupStatus(title: string, detail: string): void {
  const placeholder = document.querySelector('.startup-placeholder');
  if (!placeholder) return;
  const heading = document.createElement('h1');
  heading.textContent = title;
  const text = document.createElement('p');
  text.textContent = detail;
  placeholder.replaceChildren(heading, text);
}
