// The autocomplete under the composer: the registry tokens that complete the one being typed,
// their highlight, accepting one and closing the list. Its candidates, its trigger ({ text, start,
// caret }) and its highlight live in the state's `currentAcItems`, `currentAcMatch` and
// `activeAcIndex` (-1 while closed). `adjustHeight()` fits the composer to its text once a
// candidate went in.
import { element } from '../ui/element.js';
import { acceptCandidate, completionCandidates, findTrigger } from './autocomplete.js';

const OPTION_ID = 'ac-option-';

const optionOf = (target) => (target && typeof target.closest === 'function' ? target.closest('.ac-item') : null);

export function createAutocomplete(ctx, { adjustHeight }) {
  const { el, state } = ctx;
  const doc = ctx.document;
  const composer = el.composer;
  const popup = el.autocompletePopup;

  const shown = () => state.activeAcIndex >= 0 && state.currentAcItems.length > 0;

  function close() {
    popup.classList.remove('show');
    popup.replaceChildren();
    composer.setAttribute('aria-expanded', 'false');
    composer.removeAttribute('aria-activedescendant');
    state.update({ currentAcItems: [], currentAcMatch: null, activeAcIndex: -1 });
  }

  function markHighlight() {
    const index = state.activeAcIndex;
    for (const [i, option] of [...popup.children].entries()) {
      option.classList.toggle('selected', i === index);
      option.setAttribute('aria-selected', String(i === index));
    }
    const active = popup.children[index];
    if (!active) return;
    composer.setAttribute('aria-activedescendant', active.id);
    if (typeof active.scrollIntoView === 'function') active.scrollIntoView({ block: 'nearest' });
  }

  function show(items, match) {
    popup.replaceChildren();
    state.update({ currentAcItems: items, currentAcMatch: match, activeAcIndex: 0 });
    for (const [index, item] of items.entries()) {
      const option = element(doc, 'div', 'ac-item');
      option.id = `${OPTION_ID}${index}`;
      option.dataset.index = String(index);
      option.setAttribute('role', 'option');
      option.append(element(doc, 'span', `ac-id ${item.type}`, item.id), element(doc, 'span', 'ac-desc', item.desc));
      popup.append(option);
    }
    popup.classList.add('show');
    composer.setAttribute('aria-expanded', 'true');
    markHighlight();
  }

  // Offers the candidates of the token ending before the caret; none closes the list.
  function update() {
    const caret = composer.selectionStart ?? composer.value.length;
    const trigger = findTrigger(composer.value.slice(0, caret));
    const items = trigger ? completionCandidates(state, trigger) : [];
    if (items.length === 0) {
      close();
      return;
    }
    show(items, { text: trigger.prefix + trigger.word, start: trigger.start, caret });
  }

  function highlight(index) {
    if (!shown() || !(index >= 0 && index < state.currentAcItems.length)) return;
    state.update({ activeAcIndex: index });
    markHighlight();
  }

  function accept(index = state.activeAcIndex) {
    const item = state.currentAcItems[index];
    const match = state.currentAcMatch;
    if (!item || !match) return;
    const next = acceptCandidate(composer.value, match, item.id);
    composer.value = next.text;
    composer.setSelectionRange(next.caret, next.caret);
    close();
    composer.focus();
    adjustHeight();
  }

  function closeOutside(event) {
    if (!shown() && !popup.classList.contains('show')) return;
    const target = event.target;
    if (target && typeof target.closest === 'function' && target.closest('.composer-area')) return;
    close();
  }

  // Pressing the mouse in the list leaves the focus in the composer.
  function bindList() {
    popup.addEventListener('mousedown', (event) => event.preventDefault());
    popup.addEventListener('click', (event) => {
      const option = optionOf(event.target);
      if (option) accept(Number(option.dataset.index));
    });
    popup.addEventListener('mouseover', (event) => {
      const option = optionOf(event.target);
      if (option) highlight(Number(option.dataset.index));
    });
  }

  // A click anywhere outside the composer area closes the list.
  function bindOutside() {
    doc.addEventListener('click', closeOutside);
  }

  return { shown, close, update, highlight, accept, closeOutside, bindList, bindOutside };
}
