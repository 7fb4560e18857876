// Draws what the native side pushes through the overlay lanes: the latest
// visual frame (its widgets as labelled boxes, or its text), the speed of the
// latest trace batches as a line, and nothing after a hide. The title counts
// what arrived and names the live frame the latest visual frame was built from
// (its session clock, and the player's lap fraction when a track map carries
// it) with the page's own clock at its receipt, so that a test or a bench can
// read it from outside the program.
'use strict';

const scene = document.getElementById('scene');
const pen = scene.getContext('2d');
const seen = { static: 0, visual: 0, trace: 0, hide: 0 };
let frame = null;
let speeds = [];
let hidden = false;
let received = { session: '-', fraction: '-', at: '-' };

function report() {
  document.title = `Overlay scene | static=${seen.static} visual=${seen.visual} trace=${seen.trace} hide=${seen.hide}`
    + ` | session=${received.session} fraction=${received.fraction} at=${received.at}`;
}

// A value the frame carries with its provenance, as text, or '-' without one.
function carried(observation) {
  const value = observation && 'value' in observation ? observation.value : null;
  return Number.isFinite(value) ? String(value) : '-';
}

// Which live frame a visual frame shows, and when it came: the receipt on the
// page's wall clock in milliseconds, beside what identifies the frame.
function note(visual, at) {
  const widgets = Array.isArray(visual?.widgets) ? visual.widgets : [];
  const map = widgets.find((w) => w?.availability?.data?.type === 'trackMap');
  received = {
    session: carried(visual?.observation?.channels?.sessionTimeS),
    fraction: carried(map?.availability?.data?.playerFraction),
    at: at.toFixed(3),
  };
}

function fit() {
  if (scene.width !== innerWidth || scene.height !== innerHeight) {
    scene.width = innerWidth;
    scene.height = innerHeight;
  }
}

function panel(x, y, w, h, title, lines) {
  pen.fillStyle = 'rgba(12, 18, 32, 0.78)';
  pen.fillRect(x, y, w, h);
  pen.strokeStyle = 'rgba(120, 200, 255, 0.9)';
  pen.strokeRect(x + 0.5, y + 0.5, w - 1, h - 1);
  pen.fillStyle = '#9fd8ff';
  pen.font = 'bold 14px sans-serif';
  pen.fillText(title, x + 10, y + 20);
  pen.fillStyle = '#ffffff';
  pen.font = '13px monospace';
  lines.slice(0, Math.max(0, Math.floor((h - 30) / 17))).forEach((line, i) => pen.fillText(line, x + 10, y + 40 + i * 17));
}

function draw() {
  fit();
  pen.clearRect(0, 0, scene.width, scene.height);
  if (hidden) return;
  if (frame !== null) {
    const widgets = Array.isArray(frame.widgets) ? frame.widgets : [];
    if (widgets.length === 0) {
      panel(16, 16, Math.min(420, scene.width - 32), 120, 'Overlay frame', JSON.stringify(frame).match(/.{1,48}/g) ?? []);
    }
    widgets.forEach((widget, i) => {
      const box = widget.rect ?? widget.position ?? {};
      const x = Number.isFinite(box.x) ? box.x : 16;
      const y = Number.isFinite(box.y) ? box.y : 16 + i * 140;
      const w = Number.isFinite(box.width) ? box.width : 300;
      const h = Number.isFinite(box.height) ? box.height : 120;
      const rest = Object.entries(widget).filter(([k]) => !['kind', 'rect', 'position'].includes(k));
      panel(x, y, w, h, String(widget.kind ?? 'widget'), rest.map(([k, v]) => `${k}: ${JSON.stringify(v)}`));
    });
  }
  if (speeds.length > 1) {
    const top = Math.max(...speeds, 1);
    const x0 = 16;
    const y0 = scene.height - 16;
    const w = Math.min(420, scene.width - 32);
    const h = 80;
    pen.fillStyle = 'rgba(12, 18, 32, 0.6)';
    pen.fillRect(x0, y0 - h, w, h);
    pen.strokeStyle = '#7dff9a';
    pen.lineWidth = 2;
    pen.beginPath();
    speeds.forEach((v, i) => {
      const x = x0 + (i / (speeds.length - 1)) * w;
      const y = y0 - (v / top) * (h - 8) - 4;
      if (i === 0) pen.moveTo(x, y); else pen.lineTo(x, y);
    });
    pen.stroke();
  }
}

addEventListener('divuved-overlay-static', () => { seen.static += 1; report(); });
addEventListener('divuved-overlay-visual', () => {
  const at = performance.timeOrigin + performance.now();
  seen.visual += 1;
  hidden = false;
  frame = globalThis.__divuvedOverlayVisual ?? null;
  note(frame, at);
  report();
  draw();
});
addEventListener('divuved-overlay-trace', (event) => {
  seen.trace += 1;
  hidden = false;
  const batch = event.detail ?? {};
  if (Array.isArray(batch.speed)) speeds = speeds.concat(batch.speed.filter((v) => Number.isFinite(v))).slice(-600);
  report();
  draw();
});
addEventListener('divuved-overlay-hide', () => {
  seen.hide += 1;
  hidden = true;
  report();
  draw();
});
addEventListener('resize', draw);
report();
