// A drop-down list of the translation page: a trigger button and a listbox of grouped options.
// The focus stays on the trigger while the list is open; the arrows move the active option over
// the enabled ones, round and round. Labels always go in as text.

export interface ListOption {
  value: string;
  label: string;
  annotation?: string | null;
  disabled?: boolean;
}

export interface ListGroup {
  label: string | null;
  options: ListOption[];
}

export interface ListboxProps {
  id: string;
  label: string;
  groups: ListGroup[];
  selected: string;
  triggerText: string;
  disabled: boolean;
  open: boolean;
  onToggle(open: boolean): void;
  onChoose(value: string): void;
}

const OPENING_KEYS = new Set(['ArrowDown', 'ArrowUp', 'Enter', ' ']);

function node<K extends keyof HTMLElementTagNameMap>(doc: Document, tag: K, className: string, text?: string): HTMLElementTagNameMap[K] {
  const el = doc.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

/** Puts the selected option in the middle of the open list. */
export function scrollToMiddle(list: HTMLElement, option: HTMLElement): void {
  list.scrollTop = Math.max(0, option.offsetTop - (list.clientHeight - option.offsetHeight) / 2);
}

/** Builds the field; answers its wrapper (the trigger is its button). */
export function renderListbox(doc: Document, props: ListboxProps): HTMLElement {
  const field = node(doc, 'div', 'tray-field');
  field.dataset.list = props.id;
  const labelId = `${props.id}-label`;
  const label = node(doc, 'span', 'tray-field-label', props.label);
  label.id = labelId;
  const trigger = node(doc, 'button', 'tray-select', props.triggerText);
  trigger.type = 'button';
  trigger.id = `${props.id}-trigger`;
  trigger.dataset.focus = trigger.id;
  trigger.setAttribute('aria-haspopup', 'listbox');
  trigger.setAttribute('aria-expanded', String(props.open && !props.disabled));
  trigger.setAttribute('aria-labelledby', `${labelId} ${trigger.id}`);
  trigger.disabled = props.disabled;
  field.append(label, trigger);

  const options: HTMLElement[] = [];
  trigger.addEventListener('click', () => props.onToggle(!props.open));
  if (!props.open || props.disabled) {
    trigger.addEventListener('keydown', (e) => {
      if (!OPENING_KEYS.has(e.key)) return;
      e.preventDefault();
      props.onToggle(true);
    });
    return field;
  }

  const list = node(doc, 'div', 'tray-listbox');
  list.id = `${props.id}-list`;
  list.setAttribute('role', 'listbox');
  list.setAttribute('aria-labelledby', labelId);
  trigger.setAttribute('aria-controls', list.id);
  for (const [g, group] of props.groups.entries()) {
    const box = node(doc, 'div', 'tray-list-group');
    box.setAttribute('role', 'group');
    if (group.label !== null) {
      const head = node(doc, 'div', 'tray-list-group-label', group.label);
      head.id = `${props.id}-group-${g}`;
      box.setAttribute('aria-labelledby', head.id);
      box.append(head);
    }
    for (const option of group.options) {
      const item = node(doc, 'div', 'tray-option');
      item.id = `${props.id}-option-${options.length}`;
      item.setAttribute('role', 'option');
      item.dataset.value = option.value;
      item.setAttribute('aria-selected', String(option.value === props.selected));
      if (option.disabled) item.setAttribute('aria-disabled', 'true');
      item.append(node(doc, 'span', 'tray-option-label', option.label));
      if (option.annotation) item.append(node(doc, 'span', 'tray-option-annotation', option.annotation));
      // The trigger keeps the focus while an option is clicked.
      item.addEventListener('mousedown', (e) => e.preventDefault());
      item.addEventListener('click', () => {
        if (!option.disabled) props.onChoose(option.value);
      });
      box.append(item);
      options.push(item);
    }
    list.append(box);
  }
  field.append(list);

  const enabled = () => options.filter((o) => o.getAttribute('aria-disabled') !== 'true');
  let active: HTMLElement | null = options.find((o) => o.getAttribute('aria-selected') === 'true' && o.getAttribute('aria-disabled') !== 'true') ?? enabled()[0] ?? null;
  const activate = (option: HTMLElement | null) => {
    active?.classList.remove('active');
    active = option;
    if (!option) return trigger.removeAttribute('aria-activedescendant');
    option.classList.add('active');
    trigger.setAttribute('aria-activedescendant', option.id);
    option.scrollIntoView?.({ block: 'nearest' });
  };
  if (active) {
    active.classList.add('active');
    trigger.setAttribute('aria-activedescendant', active.id);
  }
  trigger.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      props.onToggle(false);
    } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const choices = enabled();
      if (choices.length === 0) return;
      const down = e.key === 'ArrowDown';
      const at = active ? choices.indexOf(active) : -1;
      if (at < 0) activate(down ? choices[0] : choices[choices.length - 1]);
      else activate(choices[(at + (down ? 1 : -1) + choices.length) % choices.length]);
    } else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      if (active) props.onChoose(active.dataset.value!);
    }
  });
  // Once in the page, so the list has its size.
  const selected = options.find((o) => o.getAttribute('aria-selected') === 'true');
  if (selected) queueMicrotask(() => scrollToMiddle(list, selected));
  return field;
}
