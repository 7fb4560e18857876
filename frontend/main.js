// Reads the program's state through its commands and shows each answer; the
// title sums up what was read ("ok" or "err" per row, then the events seen).
'use strict';

const rows = {
  database: ['get_db_stats', (v) => `${v.sessions ?? '?'} sessions, ${v.laps ?? '?'} laps`],
  files: ['get_session_history', (v) => `${Array.isArray(v) ? v.length : (v.sessions?.length ?? '?')} sessions from files`],
  live: ['get_live_snapshot', (v) => JSON.stringify(v).slice(0, 200)],
  sync: ['get_status', (v) => JSON.stringify(v).slice(0, 200)],
};
const read = {};
let events = 0;

function summary() {
  const parts = Object.keys(rows).map((key) => `${key}=${read[key] ?? 'wait'}`);
  document.title = `Zarnel Vodeviv | ${parts.join(' ')} events=${events}`;
}

function show(key, text) {
  document.getElementById(key).textContent = text;
}

async function refresh() {
  await Promise.all(Object.entries(rows).map(async ([key, [cmd, format]]) => {
    try {
      const value = await window.__zv.invoke(cmd, {});
      read[key] = 'ok';
      show(key, format(value ?? {}));
    } catch (err) {
      read[key] = 'err';
      show(key, typeof err === 'string' ? err : JSON.stringify(err));
    }
  }));
  summary();
}

function onEvent(name) {
  return (payload) => {
    events += 1;
    const item = document.createElement('li');
    item.textContent = `${name} ${JSON.stringify(payload)}`;
    document.getElementById('events').prepend(item);
    summary();
  };
}

for (const name of ['divuved:window-shown', 'divuved:window-hidden', 'divuved:window-minimized',
  'sync:cycle-start', 'sync:complete', 'ibt:file-activity', 'lmu:file-activity', 'ibt:progress']) {
  window.__zv.listen(name, onEvent(name));
}
window.__zv.listen('refused', (answer) => {
  const item = document.createElement('li');
  item.textContent = `refused ${JSON.stringify(answer)}`;
  document.getElementById('events').prepend(item);
});
document.getElementById('quit').addEventListener('click', () => {
  window.__zv.invoke('quit_app', {}).catch((err) => show('sync', String(err)));
});
summary();
refresh();
