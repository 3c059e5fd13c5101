// Small DOM helpers shared by the panels: element building, notices, the confirmation
// dialog and buttons that say why they are disabled.

export const $ = (selector, root = document) => root.querySelector(selector);

// Builds an element: el('button', {class: 'primary', onclick: fn}, 'text', child, ...).
export function el(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') element.addEventListener(name.slice(2), value);
    else if (name === 'dataset') Object.assign(element.dataset, value);
    else if (value === true) element.setAttribute(name, '');
    else element.setAttribute(name, value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return element;
}

// Sets a text only when it changed, to spare layout work on 20 Hz updates.
export function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

// Enables a button, or disables it and states the reason in its tooltip and in the
// reason line of its group (`reasonElement`), since a tablet has no hover.
export function allow(button, reason) {
  button.dataset.reason = reason || '';
  button.disabled = Boolean(reason) || button.classList.contains('busy');
  if (reason) button.title = reason;
  else button.removeAttribute('title');
}

export function showReason(reasonElement, reason) {
  setText(reasonElement, reason ? `⛔ ${reason}` : '');
  reasonElement.hidden = !reason;
}

// A notice that stays at the top right for a few seconds. Kinds: info, success, warning, error.
export function toast(text, kind = 'info', seconds = 6) {
  const container = $('#toasts');
  const item = el('div', { class: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    el('span', { class: 'toast-text' }, text),
    el('button', { class: 'toast-close', 'aria-label': '닫기', onclick: () => item.remove() }, '×'));
  container.append(item);
  while (container.children.length > 4) container.firstElementChild.remove();
  setTimeout(() => item.remove(), seconds * 1000);
}

// One line at the bottom of the screen for the stream of control answers: each new line
// replaces the last and fades after two seconds.
let tickerTimer = null;
export function ticker(text, kind = 'info') {
  const line = $('#ticker');
  line.textContent = text;
  line.className = `ticker ticker-${kind} visible`;
  clearTimeout(tickerTimer);
  tickerTimer = setTimeout(() => line.classList.remove('visible'), 2000);
}

// Asks before an action that moves the arm or changes what is stored. Resolves true or false.
export function confirmAction(title, text, confirmLabel = '계속') {
  const dialog = $('#confirm-dialog');
  $('#confirm-title', dialog).textContent = title;
  $('#confirm-text', dialog).textContent = text;
  $('#confirm-ok', dialog).textContent = confirmLabel;
  dialog.returnValue = '';
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
  });
}

// Runs an async action with its button marked busy, so it cannot be pressed twice.
export async function busy(button, action) {
  button.classList.add('busy');
  button.setAttribute('aria-busy', 'true');
  button.disabled = true;
  try {
    return await action();
  } finally {
    button.classList.remove('busy');
    button.removeAttribute('aria-busy');
    button.disabled = Boolean(button.dataset.reason);
  }
}

export const degrees = (value, digits = 1) =>
  (typeof value === 'number' && Number.isFinite(value) ? `${value.toFixed(digits)}°` : '—');
