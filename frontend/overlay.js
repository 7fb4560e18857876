// Draws the live snapshot the native side delivers, read twice a second; the
// title counts the frames drawn and says whether the last read was answered.
'use strict';

const board = document.getElementById('board');
const pen = board.getContext('2d');
let frames = 0;

function draw(text, ok) {
  pen.clearRect(0, 0, board.width, board.height);
  pen.fillStyle = ok ? 'rgba(16, 24, 40, 0.8)' : 'rgba(120, 20, 20, 0.8)';
  pen.fillRect(0, 0, board.width, board.height);
  pen.fillStyle = '#fff';
  pen.font = '14px monospace';
  text.match(/.{1,40}/g)?.slice(0, 6).forEach((line, i) => pen.fillText(line, 10, 20 + i * 18));
  frames += 1;
  document.title = `Overlay | frames=${frames} last=${ok ? 'ok' : 'err'}`;
}

async function tick() {
  try {
    draw(JSON.stringify(await window.__zv.invoke('get_live_snapshot', {})), true);
  } catch (err) {
    draw(String(err), false);
  }
}

tick();
setInterval(tick, 500);
