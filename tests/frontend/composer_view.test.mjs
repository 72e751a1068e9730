// The composer in a jsdom page: the autocomplete of registry tokens (trigger, candidates,
// highlight, accepting, closing, aria attributes), the insert buttons and their spacing, keys
// during an input-method composition, the favourites row and the tools library with its stars.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { boot } from '../../frontend/src/boot.js';
import { createComposerView } from '../../frontend/src/composer/view.js';
import { createConversationView } from '../../frontend/src/conversation/view.js';
import { STORAGE_KEYS } from '../../frontend/src/persistence/stores.js';
import { MemoryStorage } from './persistence_fakes.mjs';
import { pageContext, pageFeatures } from './page_dom.mjs';

const SOURCES = [
  { id: 'k-1', name: 'Contratti 2024', active: true, status: 'ready', files: 2, scope: 'recursive' },
  { id: 'k-2', name: 'Fornitori', active: false, status: 'ready', files: 5, scope: 'flat' },
];

// A booted page with the composer and the conversation view; the composer's submissions are
// recorded as the sends.
async function composerPage({ knowledge = SOURCES, favorites, width } = {}) {
  const seeded = { [STORAGE_KEYS.knowledge]: JSON.stringify(knowledge) };
  if (favorites !== undefined) seeded[STORAGE_KEYS.favorites] = JSON.stringify(favorites);
  const storage = new MemoryStorage(seeded);
  const page = pageContext({ storage, width });
  const { ctx } = page;
  const sends = [];
  const composer = createComposerView(ctx, { onSubmit: () => sends.push(ctx.el.composer.value) });
  const conversation = createConversationView(ctx, { composer, renderMarkdown: (text) => text });
  await boot(ctx, pageFeatures(ctx, { conversation, composer }));
  const storedFavorites = () => JSON.parse(storage.getItem(STORAGE_KEYS.favorites) ?? 'null');
  return { ...page, el: page.ctx.el, state: page.ctx.state, sends, storedFavorites };
}

// Types `text` as the composer's whole value with the caret at `caret` (the end unless given).
function typeInto(page, text, caret = text.length) {
  const { composer } = page.el;
  composer.value = text;
  composer.setSelectionRange(caret, caret);
  composer.dispatchEvent(new page.win.InputEvent('input', { bubbles: true }));
}

function key(page, name, init = {}) {
  const event = new page.win.KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...init });
  page.el.composer.dispatchEvent(event);
  return event;
}

function mouse(page, target, type, init = {}) {
  const event = new page.win.MouseEvent(type, { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event;
}

const offered = (page) => [...page.el.autocompletePopup.querySelectorAll('.ac-item .ac-id')].map((node) => node.textContent);
const highlighted = (page) => [...page.el.autocompletePopup.querySelectorAll('.ac-item.selected .ac-id')].map((node) => node.textContent);
const rowLabels = (page) => [...page.el.quickTools.querySelectorAll('button.tool')].map((node) => node.textContent);
const popupShown = (page) => page.el.autocompletePopup.classList.contains('show');

test('the trigger before the caret decides what the autocomplete offers', async () => {
  const page = await composerPage();
  const cases = [
    ['ciao@', [], '"@" right after a word'],
    ['ciao @', ['@Archivio_Locale', '@Contratti_2024', '@Fornitori'], 'after a blank: the archive, then the folders'],
    ['@', ['@Archivio_Locale', '@Contratti_2024', '@Fornitori'], 'at the start'],
    ['/conf', ['/confronta'], 'a command by prefix'],
    ['/CONF', ['/confronta'], 'the word matched in lower case'],
    ['/', ['/strict', '/source', '/confronta', '/verifica'], 'the bare prefix lists all commands'],
    ['/ver', ['/verifica'], 'another command'],
    ['/ri', ['/strict', '/verifica'], 'a word inside the id, not only at its start'],
    ['domanda\n#', ['#tabella', '#json'], 'after a line break'],
    ['@forn', ['@Fornitori'], 'a folder by its word'],
    ['/xyz', [], 'nothing matches'],
    ['/conf ', [], 'a blank ends the trigger'],
    ['a/b', [], 'inside a word'],
    ['/con-f', [], 'a character that is no word character'],
    ['città /conf', ['/confronta'], 'text before the trigger'],
  ];
  for (const [text, expected, why] of cases) {
    typeInto(page, text);
    assert.deepEqual(offered(page), expected, `${JSON.stringify(text)}: ${why}`);
    assert.equal(popupShown(page), expected.length > 0, `${JSON.stringify(text)}: the list is shown only with candidates`);
    assert.equal(page.el.composer.getAttribute('aria-expanded'), String(expected.length > 0));
  }
  // Only the text before the caret counts.
  typeInto(page, '/conf resto', 5);
  assert.deepEqual(offered(page), ['/confronta']);
  typeInto(page, '/conf resto', 11);
  assert.deepEqual(offered(page), []);
});

test('Tab or Enter replaces the trigger by the token and a blank, with the caret after it', async () => {
  const page = await composerPage();
  for (const [text, caret, keyName, value, caretAfter] of [
    ['/conf', 5, 'Tab', '/confronta ', 11],
    ['domanda /conf', 13, 'Enter', 'domanda /confronta ', 19],
    ['/conf penale', 5, 'Tab', '/confronta  penale', 11],
    ['ciao @Contr', 11, 'Enter', 'ciao @Contratti_2024 ', 21],
  ]) {
    typeInto(page, text, caret);
    const event = key(page, keyName);
    assert.equal(event.defaultPrevented, true, `${keyName} is the list's, not the text area's`);
    assert.equal(page.el.composer.value, value);
    assert.deepEqual([page.el.composer.selectionStart, page.el.composer.selectionEnd], [caretAfter, caretAfter]);
    assert.equal(popupShown(page), false);
    assert.equal(page.el.autocompletePopup.children.length, 0);
    assert.equal(page.el.composer.getAttribute('aria-expanded'), 'false');
    assert.equal(page.el.composer.hasAttribute('aria-activedescendant'), false);
    assert.deepEqual([page.state.currentAcItems, page.state.currentAcMatch, page.state.activeAcIndex], [[], null, -1]);
  }
  assert.deepEqual(page.sends, [], 'accepting never sends');
});

test('the arrows move the highlight round both ends; the aria attributes follow it', async () => {
  const page = await composerPage();
  typeInto(page, '/');
  const options = [...page.el.autocompletePopup.children];
  assert.deepEqual(
    options.map((o) => [o.id, o.getAttribute('role'), o.className, o.getAttribute('aria-selected')]),
    [
      ['ac-option-0', 'option', 'ac-item selected', 'true'],
      ['ac-option-1', 'option', 'ac-item', 'false'],
      ['ac-option-2', 'option', 'ac-item', 'false'],
      ['ac-option-3', 'option', 'ac-item', 'false'],
    ],
  );
  assert.deepEqual(
    [...options[2].children].map((node) => [node.className, node.textContent]),
    [
      ['ac-id cmd', '/confronta'],
      ['ac-desc', 'Confronto analitico tra documenti'],
    ],
  );
  assert.equal(page.el.composer.getAttribute('aria-activedescendant'), 'ac-option-0');
  assert.equal(page.el.composer.getAttribute('aria-expanded'), 'true');

  const steps = [
    ['ArrowUp', '/verifica', 'ac-option-3'],
    ['ArrowDown', '/strict', 'ac-option-0'],
    ['ArrowDown', '/source', 'ac-option-1'],
    ['ArrowUp', '/strict', 'ac-option-0'],
  ];
  for (const [name, id, optionId] of steps) {
    assert.equal(key(page, name).defaultPrevented, true);
    assert.deepEqual(highlighted(page), [id], `after ${name}`);
    assert.equal(page.el.composer.getAttribute('aria-activedescendant'), optionId);
    assert.deepEqual(
      options.filter((o) => o.getAttribute('aria-selected') === 'true').map((o) => o.id),
      [optionId],
    );
  }
  key(page, 'ArrowUp');
  key(page, 'Tab');
  assert.equal(page.el.composer.value, '/verifica ');
});

test('Escape that closes the list closes nothing else; the next one closes the open drawer', async () => {
  const cases = [
    [1000, (drawers) => drawers.openInspector(), (el) => el.chatInspector.classList.contains('is-open'), 'the Inspector drawer'],
    [700, (drawers) => drawers.openSidebar(), (el) => el.chatSidebar.classList.contains('open'), 'the sidebar'],
  ];
  for (const [width, open, isOpen, what] of cases) {
    const page = await composerPage({ width });
    open(page.ctx.drawers);
    typeInto(page, '/con');
    assert.deepEqual(offered(page), ['/confronta'], what);
    key(page, 'Escape');
    assert.equal(popupShown(page), false, what);
    assert.equal(isOpen(page.el), true, `${what} stays open`);
    key(page, 'Escape');
    assert.equal(isOpen(page.el), false, `${what} closes at the next Escape`);
  }
});

test('Escape closes the list and leaves the text as typed', async () => {
  const page = await composerPage();
  typeInto(page, 'ciao /con');
  assert.deepEqual(offered(page), ['/confronta']);
  assert.equal(key(page, 'Escape').defaultPrevented, true);
  assert.equal(page.el.composer.value, 'ciao /con');
  assert.equal(popupShown(page), false);
  assert.equal(page.el.composer.getAttribute('aria-expanded'), 'false');
  assert.equal(page.el.composer.hasAttribute('aria-activedescendant'), false);
  // Closed, Enter sends again.
  key(page, 'Enter');
  assert.deepEqual(page.sends, ['ciao /con']);
});

test('Enter sends, Shift+Enter is left to the text area', async () => {
  const page = await composerPage();
  typeInto(page, 'Quanto vale la penale?');
  const shifted = key(page, 'Enter', { shiftKey: true });
  assert.equal(shifted.defaultPrevented, false);
  assert.deepEqual(page.sends, []);
  const plain = key(page, 'Enter');
  assert.equal(plain.defaultPrevented, true);
  assert.deepEqual(page.sends, ['Quanto vale la penale?']);
  assert.equal(key(page, 'Tab').defaultPrevented, false, 'without the list Tab moves the focus as usual');
});

test('keys while an input method composes neither send nor accept', async () => {
  const page = await composerPage();
  for (const composing of [{ isComposing: true }, { keyCode: 229 }]) {
    typeInto(page, '/conf');
    for (const name of ['Enter', 'Tab', 'ArrowDown', 'Escape']) {
      const event = key(page, name, composing);
      assert.equal(event.defaultPrevented, false, `${name} ${JSON.stringify(composing)} is the input method's`);
    }
    assert.equal(page.el.composer.value, '/conf');
    assert.deepEqual(offered(page), ['/confronta'], 'the list stays as it was');
    assert.deepEqual(highlighted(page), ['/confronta']);

    typeInto(page, 'perché');
    key(page, 'Enter', composing);
    assert.deepEqual(page.sends, [], `no send ${JSON.stringify(composing)}`);
  }
  key(page, 'Enter');
  assert.deepEqual(page.sends, ['perché'], 'once the composition ends Enter sends');
});

test('the insert buttons add the prefix or the token with a blank before it where needed', async () => {
  const page = await composerPage();
  const cases = [
    ['cmd', 'ciao', 'ciao /', ['/strict', '/source', '/confronta', '/verifica']],
    ['cmd', '', '/', ['/strict', '/source', '/confronta', '/verifica']],
    ['cmd', 'ciao ', 'ciao /', ['/strict', '/source', '/confronta', '/verifica']],
    ['attach', 'riga\n', 'riga\n@', ['@Archivio_Locale', '@Contratti_2024', '@Fornitori']],
    ['attach', 'ciao', 'ciao @', ['@Archivio_Locale', '@Contratti_2024', '@Fornitori']],
    ['activeSpaceBtn', 'ciao', 'ciao @Archivio_Locale ', []],
    ['activeSpaceBtn', '', '@Archivio_Locale ', []],
  ];
  for (const [button, before, after, list] of cases) {
    typeInto(page, before, 0);
    page.el.composer.blur();
    mouse(page, page.el[button], 'click');
    assert.equal(page.el.composer.value, after, `${button} on ${JSON.stringify(before)}`);
    assert.equal(page.win.document.activeElement, page.el.composer);
    assert.deepEqual([page.el.composer.selectionStart, page.el.composer.selectionEnd], [after.length, after.length]);
    assert.deepEqual(offered(page), list, `${button} on ${JSON.stringify(before)}`);
  }
});

test('the mouse: hovering highlights, pressing keeps the focus, a click accepts; a click outside closes', async () => {
  const page = await composerPage();
  typeInto(page, 'ciao @');
  page.el.composer.focus();
  const option = page.el.autocompletePopup.querySelector('#ac-option-1');
  mouse(page, option.querySelector('.ac-desc'), 'mouseover');
  assert.deepEqual(highlighted(page), ['@Contratti_2024']);
  assert.equal(page.el.composer.getAttribute('aria-activedescendant'), 'ac-option-1');
  assert.equal(mouse(page, option, 'mousedown').defaultPrevented, true, 'the composer keeps the focus');
  mouse(page, option.querySelector('.ac-id'), 'click');
  assert.equal(page.el.composer.value, 'ciao @Contratti_2024 ');
  assert.equal(popupShown(page), false);

  typeInto(page, '#');
  mouse(page, page.el.composerBox, 'click');
  assert.deepEqual(offered(page), ['#tabella', '#json'], 'a click inside the composer area keeps the list');
  mouse(page, page.el.conversation, 'click');
  assert.equal(popupShown(page), false);
  assert.equal(page.el.composer.value, '#');
});

test('the favourites row: registry order, favourites only, each inserting its token', async () => {
  const page = await composerPage();
  assert.deepEqual(rowLabels(page), ['＋ /confronta', '＋ @Archivio_Locale', '＋ #tabella']);
  assert.deepEqual(
    [...page.el.quickTools.children].map((b) => b.title),
    ['Confronto analitico tra documenti', "Ricerca nell'insieme delle fonti Knowledge pronte", "Richiede l'output in formato tabellare"],
  );
  typeInto(page, 'Riassumi');
  mouse(page, page.el.quickTools.children[2], 'click');
  assert.equal(page.el.composer.value, 'Riassumi #tabella ');

  const custom = await composerPage({ favorites: ['#json', '@Fornitori', '/verifica', 42, '/strict'] });
  assert.deepEqual(rowLabels(custom), ['＋ /strict', '＋ /verifica', '＋ @Fornitori', '＋ #json']);
  const none = await composerPage({ favorites: [] });
  assert.deepEqual(rowLabels(none), []);
});

test("a folder's favourite is hidden while its folder is gone and kept in the set", async () => {
  const page = await composerPage({ favorites: ['@Contratti_2024', '/confronta'] });
  assert.deepEqual(rowLabels(page), ['＋ /confronta', '＋ @Contratti_2024']);
  const folders = page.state.knowledge;
  page.state.update({ knowledge: folders.filter((s) => s.id !== 'k-1') });
  assert.deepEqual(rowLabels(page), ['＋ /confronta']);
  assert.deepEqual([...page.state.favoriteToolIds], ['@Contratti_2024', '/confronta']);
  assert.deepEqual(page.storedFavorites(), ['@Contratti_2024', '/confronta']);
  typeInto(page, '@');
  assert.deepEqual(offered(page), ['@Archivio_Locale', '@Fornitori'], 'the autocomplete follows the folders too');
  page.state.update({ knowledge: folders });
  assert.deepEqual(rowLabels(page), ['＋ /confronta', '＋ @Contratti_2024']);
});

const libraryView = (page) =>
  [...page.el.libraryContent.querySelectorAll('.lib-category')].map((section) => ({
    title: section.querySelector('.lib-category-title').textContent,
    icon: section.querySelector('.lib-category-title .mention').className,
    items: [...section.querySelectorAll('.lib-item')].map((item) => [
      item.getAttribute('aria-label'),
      item.querySelector('.lib-item-id').className,
      item.querySelector('.lib-item-desc').textContent,
      item.querySelector('.fav-btn').className,
      item.querySelector('.fav-btn').getAttribute('aria-pressed'),
      item.querySelector('.fav-btn').getAttribute('aria-label'),
    ]),
  }));
const libraryOpen = (page) => page.el.cmdLibraryModal.hasAttribute('open');
const libraryItem = (page, id) => [...page.el.libraryContent.querySelectorAll('.lib-item')].find((n) => n.querySelector('.lib-item-id').textContent === id);

test('the library lists the three categories with their items and stars', async () => {
  const page = await composerPage({ knowledge: SOURCES.slice(0, 1) });
  assert.equal(libraryOpen(page), false);
  mouse(page, page.el.openLibraryBtn, 'click');
  assert.equal(libraryOpen(page), true);
  assert.deepEqual(libraryView(page), [
    {
      title: '@ Fonti e Contesto',
      icon: 'mention src',
      items: [
        ['Inserisci @Archivio_Locale', 'lib-item-id src', "Ricerca nell'insieme delle fonti Knowledge pronte", 'fav-btn is-fav', 'true', 'Rimuovi @Archivio_Locale dai preferiti'],
        ['Inserisci @Contratti_2024', 'lib-item-id src', 'Contratti 2024 · 2 file · Pronto', 'fav-btn', 'false', 'Aggiungi @Contratti_2024 ai preferiti'],
      ],
    },
    {
      title: '/ Comandi Operativi',
      icon: 'mention cmd',
      items: [
        ['Inserisci /strict', 'lib-item-id cmd', "Vincola l'interpretazione alle fonti disponibili", 'fav-btn', 'false', 'Aggiungi /strict ai preferiti'],
        ['Inserisci /source', 'lib-item-id cmd', 'Richiede la provenienza delle informazioni usate', 'fav-btn', 'false', 'Aggiungi /source ai preferiti'],
        ['Inserisci /confronta', 'lib-item-id cmd', 'Confronto analitico tra documenti', 'fav-btn is-fav', 'true', 'Rimuovi /confronta dai preferiti'],
        ['Inserisci /verifica', 'lib-item-id cmd', "Verifica se un'affermazione è supportata dalle fonti", 'fav-btn', 'false', 'Aggiungi /verifica ai preferiti'],
      ],
    },
    {
      title: '# Formattazione',
      icon: 'mention tag',
      items: [
        ['Inserisci #tabella', 'lib-item-id tag', "Richiede l'output in formato tabellare", 'fav-btn is-fav', 'true', 'Rimuovi #tabella dai preferiti'],
        ['Inserisci #json', 'lib-item-id tag', 'Richiede un output JSON strutturato', 'fav-btn', 'false', 'Aggiungi #json ai preferiti'],
      ],
    },
  ]);
  const item = libraryItem(page, '/strict');
  assert.deepEqual([item.tabIndex, item.getAttribute('role')], [0, 'button']);

  // A registry change while it is open rebuilds it; opening it again changes nothing.
  const folders = page.state.knowledge;
  page.state.update({ knowledge: [] });
  assert.deepEqual(libraryView(page)[0].items.map((row) => row[0]), ['Inserisci @Archivio_Locale']);
  page.state.knowledge = folders;
  mouse(page, page.el.openLibraryBtn, 'click');
  assert.deepEqual(libraryView(page)[0].items.map((row) => row[0]), ['Inserisci @Archivio_Locale'], 'an open library stays as it is');
});

test('a star changes only the favourites: saved, the row and the stars follow, nothing inserted', async () => {
  const page = await composerPage();
  typeInto(page, 'ciao');
  mouse(page, page.el.openLibraryBtn, 'click');
  mouse(page, libraryItem(page, '/strict').querySelector('.fav-btn'), 'click');
  assert.deepEqual(page.storedFavorites(), ['@Archivio_Locale', '/confronta', '#tabella', '/strict']);
  assert.deepEqual(rowLabels(page), ['＋ /strict', '＋ /confronta', '＋ @Archivio_Locale', '＋ #tabella']);
  const star = libraryItem(page, '/strict').querySelector('.fav-btn');
  assert.deepEqual([star.className, star.getAttribute('aria-pressed'), star.getAttribute('aria-label')], ['fav-btn is-fav', 'true', 'Rimuovi /strict dai preferiti']);
  assert.equal(page.el.composer.value, 'ciao');
  assert.equal(libraryOpen(page), true);

  star.focus();
  mouse(page, libraryItem(page, '/confronta').querySelector('.fav-btn'), 'click');
  assert.deepEqual(page.storedFavorites(), ['@Archivio_Locale', '#tabella', '/strict']);
  assert.deepEqual(rowLabels(page), ['＋ /strict', '＋ @Archivio_Locale', '＋ #tabella']);
  assert.equal(page.el.composer.value, 'ciao');

  // A star pressed from the keyboard keeps the focus on the rebuilt star.
  const json = libraryItem(page, '#json').querySelector('.fav-btn');
  json.focus();
  mouse(page, json, 'click');
  assert.equal(page.win.document.activeElement, libraryItem(page, '#json').querySelector('.fav-btn'));
  assert.equal(page.win.document.activeElement.getAttribute('aria-pressed'), 'true');
});

test('an item inserts its token and closes the library: click, Enter or Space', async () => {
  const page = await composerPage();
  const cases = [
    ['click', '/verifica', 'ciao', 'ciao /verifica '],
    ['Enter', '@Contratti_2024', '', '@Contratti_2024 '],
    [' ', '#json', 'riga\n', 'riga\n#json '],
  ];
  for (const [how, id, before, after] of cases) {
    typeInto(page, before);
    mouse(page, page.el.openLibraryBtn, 'click');
    const item = libraryItem(page, id);
    if (how === 'click') {
      mouse(page, item.querySelector('.lib-item-desc'), 'click');
    } else {
      const event = new page.win.KeyboardEvent('keydown', { key: how, bubbles: true, cancelable: true });
      item.dispatchEvent(event);
      assert.equal(event.defaultPrevented, true);
    }
    assert.equal(page.el.composer.value, after, `${JSON.stringify(how)} on ${id}`);
    assert.equal(libraryOpen(page), false);
    assert.equal(page.win.document.activeElement, page.el.composer);
  }
  // Enter on the star is the star's own click, not an insertion.
  mouse(page, page.el.openLibraryBtn, 'click');
  const star = libraryItem(page, '/source').querySelector('.fav-btn');
  star.dispatchEvent(new page.win.KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  assert.equal(libraryOpen(page), true);
  assert.equal(page.el.composer.value, 'riga\n#json ');
});

test('the library closes by its button or a click outside its box, not by a click inside', async () => {
  const page = await composerPage();
  const dialog = page.el.cmdLibraryModal;
  dialog.getBoundingClientRect = () => ({ left: 100, top: 100, right: 500, bottom: 400, width: 400, height: 300 });
  mouse(page, page.el.openLibraryBtn, 'click');
  mouse(page, dialog, 'click', { clientX: 300, clientY: 250 });
  assert.equal(libraryOpen(page), true, 'inside the box');
  mouse(page, page.el.libraryContent, 'click', { clientX: 20, clientY: 20 });
  assert.equal(libraryOpen(page), true, 'on its content');
  mouse(page, dialog, 'click', { clientX: 20, clientY: 250 });
  assert.equal(libraryOpen(page), false, 'outside the box');

  mouse(page, page.el.openLibraryBtn, 'click');
  mouse(page, page.el.closeLibraryBtn, 'click');
  assert.equal(libraryOpen(page), false);
  assert.equal(page.el.closeLibraryBtn.getAttribute('aria-label'), 'Chiudi libreria strumenti');
});
