// The overlay editor over the simulator window: draws the draft's widgets
// where they sit, sends a move or resize when a drag ends, and undoes,
// saves or discards. The native side hands the state over in
// `__divuvedOverlayEditState` with the event "divuved-overlay-editor-state";
// the title sums up what the page last saw, for tests reading it from outside.
'use strict';

const texts = {
  en: { undo: 'Undo', save: 'Save', discard: 'Discard' },
  es: { undo: 'Deshacer', save: 'Guardar', discard: 'Descartar' },
};
let state = null;
let refused = 'none';

function draft() { return state && state.draft; }

function summary() {
  const d = draft();
  const phase = state ? state.state : 'wait';
  document.title = `overlay editor | state=${phase} scene=${d ? d.sceneId : '-'}` +
    ` revision=${d ? d.draftRevision : '-'} dirty=${d ? d.dirty : '-'} refused=${refused}`;
}

// The state comes again every tenth of a second: a button's text is set only
// when it changes, since a press on a text node replaced before its release
// is no click.
function dress() {
  const presentation = globalThis.__divuvedOverlayEditorPresentation || { theme: 'workshop', language: 'en' };
  if (document.body.className !== presentation.theme) document.body.className = presentation.theme;
  const words = texts[presentation.language] || texts.en;
  for (const id of ['undo', 'save', 'discard']) {
    const button = document.getElementById(id);
    if (button.textContent !== words[id]) button.textContent = words[id];
  }
}

async function send(cmd, request) {
  try {
    const next = await window.__zv.invoke(cmd, { request });
    refused = 'none';
    show(next);
  } catch (err) {
    refused = typeof err === 'string' ? err : JSON.stringify(err);
    summary();
  }
}

function revision() {
  const d = draft();
  return { editId: d.editId, expectedDraftRevision: d.draftRevision };
}

// A drag of the widget's body moves it, a drag of its grip resizes it; the
// rectangle is sent once, when the button comes up.
function drag(element, widget, resize) {
  return (down) => {
    down.preventDefault();
    down.stopPropagation();
    const width = window.innerWidth;
    const height = window.innerHeight;
    const start = { ...widget.rect };
    const from = { x: down.clientX, y: down.clientY };
    let rect = start;
    const move = (event) => {
      const dx = (event.clientX - from.x) / width;
      const dy = (event.clientY - from.y) / height;
      rect = resize
        ? { ...start, width: Math.max(0.001, start.width + dx), height: Math.max(0.001, start.height + dy) }
        : { ...start, x: Math.min(Math.max(0, start.x + dx), 1 - start.width),
            y: Math.min(Math.max(0, start.y + dy), 1 - start.height) };
      place(element, rect);
    };
    // The release lands where the pointer was let go, whether or not a busy
    // page saw the moves before it.
    const up = (event) => {
      move(event);
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      send('update_overlay_edit', { ...revision(), kind: widget.kind, rect });
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  };
}

function place(element, rect) {
  element.style.left = `${rect.x * 100}%`;
  element.style.top = `${rect.y * 100}%`;
  element.style.width = `${rect.width * 100}%`;
  element.style.height = `${rect.height * 100}%`;
}

function show(next) {
  state = next;
  const layer = document.getElementById('widgets');
  layer.replaceChildren();
  const d = draft();
  for (const widget of d ? d.widgets : []) {
    if (!widget.enabled) continue;
    const element = document.createElement('div');
    element.className = 'widget';
    element.dataset.kind = widget.kind;
    element.textContent = widget.kind;
    const grip = document.createElement('div');
    grip.className = 'grip';
    element.append(grip);
    place(element, widget.rect);
    element.addEventListener('pointerdown', drag(element, widget, false));
    grip.addEventListener('pointerdown', drag(element, widget, true));
    layer.append(element);
  }
  summary();
}

document.getElementById('undo').addEventListener('click', () => draft() && send('undo_overlay_edit', revision()));
document.getElementById('save').addEventListener('click', () => draft() && send('commit_overlay_edit', revision()));
document.getElementById('discard').addEventListener('click', () => {
  if (draft()) send('discard_overlay_edit', { editId: draft().editId });
});
globalThis.addEventListener('divuved-overlay-editor-state', (event) => {
  dress();
  show(event.detail);
});
if (globalThis.__divuvedOverlayEditState) show(globalThis.__divuvedOverlayEditState);
summary();
