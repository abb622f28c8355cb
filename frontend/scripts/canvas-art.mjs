// The larger pictures, drawn with the canvas of headless Chromium (the Debian package the tests
// use) so that they can have gradients, curves and glow. Each job runs `paint` inside the page
// and comes back as the bytes of a WebP file or as raw RGBA pixels for a PNG.
import { existsSync } from 'node:fs';
import { createRequire } from 'node:module';

const CHROMIUM = '/usr/bin/chromium';

/** Runs inside the page: draws one picture and answers its data URL. Everything it needs is inside. */
function paint({ kind, width, height, type, args }) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d');
  const TAU = Math.PI * 2;

  const ellipse = (x, y, rx, ry, fill, rotation = 0) => {
    ctx.beginPath();
    ctx.ellipse(x, y, rx, ry, rotation, 0, TAU);
    ctx.fillStyle = fill;
    ctx.fill();
  };
  const radial = (x, y, r, stops) => {
    const gradient = ctx.createRadialGradient(x - r * 0.35, y - r * 0.4, r * 0.1, x, y, r);
    stops.forEach(([at, colour]) => gradient.addColorStop(at, colour));
    return gradient;
  };
  const linear = (x0, y0, x1, y1, stops) => {
    const gradient = ctx.createLinearGradient(x0, y0, x1, y1);
    stops.forEach(([at, colour]) => gradient.addColorStop(at, colour));
    return gradient;
  };
  const heart_path = (x, y, s) => {
    ctx.beginPath();
    ctx.moveTo(x, y + s * 0.9);
    ctx.bezierCurveTo(x - s * 1.4, y, x - s * 0.9, y - s * 1.1, x, y - s * 0.45);
    ctx.bezierCurveTo(x + s * 0.9, y - s * 1.1, x + s * 1.4, y, x, y + s * 0.9);
    ctx.closePath();
  };
  const heart = (x, y, s, fill) => {
    heart_path(x, y, s);
    ctx.fillStyle = fill;
    ctx.fill();
  };
  const star_path = (x, y, outer, inner, points = 5, turn = -Math.PI / 2) => {
    ctx.beginPath();
    for (let i = 0; i < points * 2; i += 1) {
      const r = i % 2 ? inner : outer;
      const a = turn + (i * Math.PI) / points;
      ctx.lineTo(x + Math.cos(a) * r, y + Math.sin(a) * r);
    }
    ctx.closePath();
  };
  const sparkle = (x, y, s, fill) => {
    star_path(x, y, s, s * 0.22, 4);
    ctx.fillStyle = fill;
    ctx.fill();
  };
  const round_rect = (x, y, w, h, r) => {
    ctx.beginPath();
    ctx.roundRect(x, y, w, h, r);
  };
  let seed = 7;
  const random = () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x7fffffff;
  };

  // ---- the three stage characters, in a 1024 x 1536 box, standing on y = 1400 ----
  const CAST = {
    'forest-gremlin': { body: '#5fcf6a', dark: '#2f8f3f', belly: '#d4f7b8', accent: '#8b5a2b', cheek: '#ff8fa3' },
    'pastel-dragon': { body: '#f7a6d8', dark: '#b96bb0', belly: '#ffe4f3', accent: '#a98bff', cheek: '#ff6f9f' },
    'spark-plush': { body: '#ffd45c', dark: '#e0902a', belly: '#fff4c8', accent: '#ff7b3a', cheek: '#ff8f70' },
  };
  function character(id, { finished = true, pose = 'idle' } = {}) {
    const c = CAST[id];
    const line = finished ? '#2a1838' : 'rgba(60,60,80,.55)';
    const line_width = finished ? 16 : 6;
    // Flat fills (cel shading comes after the body): they keep the committed files small.
    const fill = (colour) => colour;
    const shape = (draw, colour, light) => {
      draw();
      ctx.fillStyle = fill(colour, light);
      ctx.fill();
      ctx.lineWidth = line_width;
      ctx.strokeStyle = line;
      ctx.lineJoin = 'round';
      ctx.stroke();
    };
    if (finished) ellipse(512, 1410, 330, 46, 'rgba(20,0,40,.28)');
    // Behind the body: tail and, for the dragon, its wings.
    if (id === 'pastel-dragon') {
      for (const side of [-1, 1]) {
        shape(() => {
          ctx.beginPath();
          ctx.moveTo(512 + side * 220, 760);
          ctx.quadraticCurveTo(512 + side * 520, 520, 512 + side * 470, 880);
          ctx.quadraticCurveTo(512 + side * 400, 820, 512 + side * 360, 900);
          ctx.quadraticCurveTo(512 + side * 320, 840, 512 + side * 250, 900);
          ctx.closePath();
        }, c.accent, '#efe6ff');
      }
      shape(() => {
        ctx.beginPath();
        ctx.moveTo(700, 1250);
        ctx.bezierCurveTo(960, 1300, 980, 1060, 880, 1020);
        ctx.lineTo(930, 960);
        ctx.lineTo(830, 1000);
        ctx.bezierCurveTo(900, 1120, 840, 1220, 690, 1180);
        ctx.closePath();
      }, c.body);
    } else if (id === 'spark-plush') {
      shape(() => {
        ctx.beginPath();
        ctx.moveTo(720, 1230);
        ctx.lineTo(900, 1120);
        ctx.lineTo(840, 1080);
        ctx.lineTo(980, 900);
        ctx.lineTo(800, 1030);
        ctx.lineTo(860, 1070);
        ctx.lineTo(700, 1160);
        ctx.closePath();
      }, c.accent, '#fff1c4');
    } else {
      shape(() => {
        ctx.beginPath();
        ctx.moveTo(700, 1240);
        ctx.quadraticCurveTo(930, 1260, 900, 1080);
        ctx.quadraticCurveTo(880, 1180, 700, 1170);
        ctx.closePath();
      }, c.body);
    }
    // Ears or horns.
    for (const side of [-1, 1]) {
      if (id === 'forest-gremlin') {
        shape(() => {
          ctx.beginPath();
          ctx.moveTo(512 + side * 250, 520);
          ctx.quadraticCurveTo(512 + side * 520, 330, 512 + side * 500, 300);
          ctx.quadraticCurveTo(512 + side * 400, 560, 512 + side * 290, 660);
          ctx.closePath();
        }, c.body);
      } else if (id === 'pastel-dragon') {
        shape(() => {
          ctx.beginPath();
          ctx.moveTo(512 + side * 140, 330);
          ctx.quadraticCurveTo(512 + side * 190, 150, 512 + side * 280, 120);
          ctx.quadraticCurveTo(512 + side * 250, 240, 512 + side * 250, 360);
          ctx.closePath();
        }, '#fff3c9', '#ffffff');
      } else {
        shape(() => {
          ctx.beginPath();
          ctx.ellipse(512 + side * 250, 300, 95, 150, side * 0.35, 0, TAU);
        }, c.body);
        ellipse(512 + side * 275, 205, 55, 70, c.accent, side * 0.35);
      }
    }
    // Arms: the waving pose lifts the right one.
    for (const side of [-1, 1]) {
      const up = pose === 'wave' && side === 1;
      shape(() => {
        ctx.beginPath();
        if (up) ctx.ellipse(512 + 330, 700, 70, 150, 0.5, 0, TAU);
        else ctx.ellipse(512 + side * 330, 1020, 70, 140, side * -0.35, 0, TAU);
      }, c.body);
    }
    // Feet.
    for (const side of [-1, 1]) shape(() => {
      ctx.beginPath();
      ctx.ellipse(512 + side * 150, 1360, 120, 60, 0, 0, TAU);
    }, c.body);
    // Body and head in one round shape, then the belly.
    shape(() => {
      ctx.beginPath();
      ctx.ellipse(512, 820, 330, 560, 0, 0, TAU);
    }, c.body);
    if (finished) {
      // A shadow on the body's lower right, cut to the body's outline.
      ctx.save();
      ctx.beginPath();
      ctx.ellipse(512, 820, 322, 552, 0, 0, TAU);
      ctx.clip();
      ellipse(640, 1000, 300, 520, c.dark + '66');
      ctx.restore();
    }
    ellipse(512, 1060, 210, 250, c.belly);
    if (id === 'pastel-dragon') {
      for (let i = 0; i < 4; i += 1) ellipse(512, 920 + i * 80, 120 - i * 12, 8, 'rgba(185,107,176,.35)');
    }
    // Head decorations.
    if (id === 'forest-gremlin') {
      shape(() => {
        ctx.beginPath();
        ctx.moveTo(512, 280);
        ctx.quadraticCurveTo(430, 160, 520, 90);
        ctx.quadraticCurveTo(600, 180, 512, 280);
        ctx.closePath();
      }, '#7ee081', '#e9ffd8');
      ctx.strokeStyle = line;
      ctx.lineWidth = line_width / 2;
      ctx.beginPath();
      ctx.moveTo(512, 270);
      ctx.lineTo(518, 120);
      ctx.stroke();
    } else if (id === 'spark-plush') {
      sparkle(512, 230, 70, finished ? '#fff7d6' : '#ffffff');
    } else {
      for (let i = -1; i <= 1; i += 1) shape(() => star_path(512 + i * 70, 280 - (i === 0 ? 30 : 0), 40, 18, 3), c.accent, '#efe6ff');
    }
    // Face.
    const eye_y = pose === 'hop' ? 560 : 580;
    for (const side of [-1, 1]) {
      ellipse(512 + side * 120, eye_y, 62, 78, '#2a1838');
      ellipse(512 + side * 120 + 18, eye_y - 28, 22, 26, '#ffffff');
      ellipse(512 + side * 120 - 16, eye_y + 24, 9, 10, 'rgba(255,255,255,.8)');
      ellipse(512 + side * 200, eye_y + 110, 50, 28, finished ? c.cheek : 'rgba(255,143,163,.6)');
    }
    ctx.lineWidth = 16;
    ctx.lineCap = 'round';
    ctx.strokeStyle = '#2a1838';
    ctx.beginPath();
    if (pose === 'hop') ctx.ellipse(512, eye_y + 140, 60, 50, 0, 0, Math.PI);
    else ctx.arc(512, eye_y + 90, 62, 0.2 * Math.PI, 0.8 * Math.PI);
    ctx.stroke();
    if (id === 'forest-gremlin') {
      for (const side of [-1, 1]) {
        ctx.beginPath();
        ctx.moveTo(512 + side * 30, eye_y + 140);
        ctx.lineTo(512 + side * 42, eye_y + 172);
        ctx.lineTo(512 + side * 54, eye_y + 136);
        ctx.fillStyle = '#ffffff';
        ctx.fill();
      }
      for (const [x, y] of [[380, 700], [400, 730], [640, 700], [624, 730]]) ellipse(x, y, 7, 7, 'rgba(47,143,63,.55)');
    }
    if (finished) ellipse(400, 420, 70, 40, 'rgba(255,255,255,.35)', -0.5);
  }

  // ---- pictures by kind ----
  if (kind === 'character') {
    if (!args.finished) {
      ctx.fillStyle = '#f4f1ea';
      ctx.fillRect(0, 0, width, height);
      ctx.strokeStyle = 'rgba(90,120,200,.25)';
      ctx.lineWidth = 3;
      for (let y = 128; y < height; y += 128) {
        ctx.beginPath();
        ctx.moveTo(0, y);
        ctx.lineTo(width, y);
        ctx.stroke();
      }
      for (let x = 128; x < width; x += 128) {
        ctx.beginPath();
        ctx.moveTo(x, 0);
        ctx.lineTo(x, height);
        ctx.stroke();
      }
    }
    character(args.id, { finished: args.finished });
  } else if (kind === 'sheet') {
    // Rows: the three characters; columns: idle, hop, wave. Each cell is a third of the sheet.
    const cell = width / 3;
    Object.keys(CAST).forEach((id, row) => {
      ['idle', 'hop', 'wave'].forEach((pose, column) => {
        ctx.save();
        const scale = (cell * 0.92) / 1536;
        ctx.translate(column * cell + (cell - 1024 * scale) / 2, row * cell + cell * 0.04 - (pose === 'hop' ? cell * 0.05 : 0));
        ctx.scale(scale * (pose === 'hop' ? 1.04 : 1), scale * (pose === 'hop' ? 0.96 : 1));
        character(id, { finished: true, pose });
        ctx.restore();
      });
    });
  } else if (kind === 'wings') {
    const cx = width / 2;
    const cy = height * 0.55;
    for (const side of [-1, 1]) {
      for (let layer = 0; layer < 3; layer += 1) {
        const reach = 620 - layer * 120;
        ctx.beginPath();
        ctx.moveTo(cx + side * 40, cy);
        ctx.bezierCurveTo(cx + side * reach * 0.4, cy - 520 + layer * 90, cx + side * reach, cy - 440 + layer * 110, cx + side * reach, cy - 120 + layer * 60);
        for (let lobe = 0; lobe < 4; lobe += 1) {
          const x = cx + side * (reach - (lobe + 1) * (reach / 4.6));
          const y = cy + 60 + lobe * 40 - layer * 20;
          ctx.quadraticCurveTo(x + side * reach * 0.12, y + 120, x, y);
        }
        ctx.closePath();
        ctx.fillStyle = ['#ffb8e2', '#cdb9ff', '#a6e2ff'][layer];
        ctx.globalAlpha = 0.92 - layer * 0.1;
        ctx.fill();
        ctx.globalAlpha = 1;
        ctx.lineWidth = 6;
        ctx.strokeStyle = 'rgba(255,255,255,.85)';
        ctx.stroke();
      }
    }
    for (let i = 0; i < 40; i += 1) sparkle(random() * width, random() * height * 0.9, 8 + random() * 26, `rgba(255,255,255,${0.5 + random() * 0.5})`);
  } else if (kind === 'backdrop') {
    ['#120726', '#1a0a36', '#230d46', '#2b0f52'].forEach((colour, band) => {
      ctx.fillStyle = colour;
      ctx.fillRect(0, (band * height) / 4, width, height / 4 + 1);
    });
    for (let i = 0; i < 120; i += 1) ellipse(random() * width, random() * height * 0.35, 1.5 + random() * 2, 1.5 + random() * 2, `rgba(255,255,255,${0.3 + random() * 0.6})`);
    // The facade: a wide building with rows of windows.
    const top = 170;
    ctx.fillStyle = '#2c1552';
    ctx.fillRect(90, top, width - 180, height - top);
    for (let row = 0; row < 4; row += 1) {
      for (let column = 0; column < 12; column += 1) {
        const lit = random();
        ctx.fillStyle = lit > 0.7 ? '#ff7ad9' : lit > 0.45 ? '#6fe3ff' : '#241046';
        round_rect(150 + column * 112, top + 40 + row * 82, 70, 50, 8);
        ctx.fill();
      }
    }
    // Neon signs: a heart, a note and an equaliser, each with its glow.
    const neon = (colour, draw) => {
      ctx.save();
      ctx.lineCap = 'round';
      ctx.lineJoin = 'round';
      draw();
      ctx.strokeStyle = colour;
      ctx.globalAlpha = 0.3;
      ctx.lineWidth = 40;
      ctx.stroke();
      ctx.globalAlpha = 1;
      ctx.lineWidth = 14;
      ctx.stroke();
      ctx.strokeStyle = '#ffffff';
      ctx.lineWidth = 4;
      ctx.stroke();
      ctx.restore();
    };
    neon('#ff4fd8', () => heart_path(330, 560, 90));
    neon('#4fe3ff', () => {
      ctx.beginPath();
      ctx.moveTo(1230, 640);
      ctx.lineTo(1230, 470);
      ctx.lineTo(1340, 440);
      ctx.lineTo(1340, 610);
      ctx.moveTo(1230, 470);
      ctx.lineTo(1340, 440);
      ctx.moveTo(1260, 640);
      ctx.arc(1210, 640, 34, 0, TAU);
      ctx.moveTo(1370, 610);
      ctx.arc(1320, 610, 34, 0, TAU);
    });
    neon('#ffe45c', () => {
      ctx.beginPath();
      [60, 120, 90, 150, 70, 130, 100].forEach((bar, index) => {
        ctx.moveTo(640 + index * 50, 640);
        ctx.lineTo(640 + index * 50, 640 - bar);
      });
    });
    // The DJ booth and the stage floor.
    ctx.fillStyle = '#3a1863';
    ctx.fillRect(0, 760, width, height - 760);
    ctx.fillStyle = '#2a1048';
    ctx.fillRect(0, 880, width, height - 880);
    round_rect(560, 690, 474, 120, 20);
    ctx.fillStyle = '#1b0b33';
    ctx.fill();
    ctx.strokeStyle = '#ff4fd8';
    ctx.lineWidth = 6;
    ctx.stroke();
    for (const x of [660, 934]) {
      ellipse(x, 720, 70, 22, '#2e1650');
      ellipse(x, 720, 24, 8, '#ff4fd8');
    }
    // Spotlights from the top corners.
    for (const [x, colour] of [[160, 'rgba(255,79,216,.18)'], [width - 160, 'rgba(79,227,255,.18)']]) {
      ctx.beginPath();
      ctx.moveTo(x, 0);
      ctx.lineTo(width / 2 - 260, height);
      ctx.lineTo(width / 2 + 260, height);
      ctx.closePath();
      ctx.fillStyle = colour;
      ctx.fill();
    }
  } else if (kind === 'leaderboard') {
    round_rect(40, 40, width - 80, height - 80, 80);
    ctx.fillStyle = '#e77fd6';
    ctx.fill();
    ctx.lineWidth = 12;
    ctx.strokeStyle = 'rgba(255,255,255,.7)';
    ctx.stroke();
    for (let i = 0; i < 26; i += 1) heart(80 + random() * (width - 160), 80 + random() * (height - 160), 14 + random() * 30, `rgba(255,255,255,${0.12 + random() * 0.2})`);
    heart(width / 2, 230, 120, '#ff4f8f');
    ellipse(width / 2 - 50, 190, 30, 18, 'rgba(255,255,255,.6)', -0.5);
    const podium = [
      [2, width / 2 - 420, 620, '#d9e2ff'],
      [1, width / 2 - 150, 520, '#ffe27a'],
      [3, width / 2 + 120, 680, '#ffc9a1'],
    ];
    ctx.font = 'bold 150px sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    for (const [place, x, y, colour] of podium) {
      round_rect(x, y, 300, height - 80 - y, [30, 30, 0, 0]);
      ctx.fillStyle = colour;
      ctx.fill();
      ctx.fillStyle = 'rgba(80,20,90,.75)';
      ctx.fillText(String(place), x + 150, y + 110);
    }
  } else if (kind === 'tape') {
    ctx.translate(width / 2, height / 2);
    ctx.rotate(-0.12);
    const w = width * 0.86;
    const h = height * 0.42;
    ctx.beginPath();
    ctx.moveTo(-w / 2, -h / 2);
    ctx.lineTo(w / 2, -h / 2);
    for (let i = 0; i <= 12; i += 1) ctx.lineTo(w / 2 + (i % 2 ? -22 : 0), -h / 2 + (h * i) / 12);
    ctx.lineTo(-w / 2, h / 2);
    for (let i = 12; i >= 0; i -= 1) ctx.lineTo(-w / 2 + (i % 2 ? 22 : 0), -h / 2 + (h * i) / 12);
    ctx.closePath();
    ctx.fillStyle = 'rgba(255,226,140,.78)';
    ctx.fill();
    ctx.save();
    ctx.clip();
    ctx.fillStyle = 'rgba(255,255,255,.25)';
    for (let x = -w; x < w; x += 90) {
      ctx.beginPath();
      ctx.moveTo(x, -h / 2);
      ctx.lineTo(x + 40, -h / 2);
      ctx.lineTo(x + 40 + h * 0.5, h / 2);
      ctx.lineTo(x + h * 0.5, h / 2);
      ctx.fill();
    }
    ctx.fillStyle = 'rgba(255,255,255,.35)';
    ctx.fillRect(-w / 2, -h / 2, w, h * 0.12);
    ctx.restore();
  } else if (kind === 'gift') {
    const s = width;
    ctx.beginPath();
    ctx.arc(s / 2, s / 2, s * 0.47, 0, TAU);
    ctx.fillStyle = linear(0, 0, 0, s, [[0, args.top], [1, args.bottom]]);
    ctx.fill();
    const symbol = args.symbol;
    if (symbol === 'heart' || symbol === 'hearts') {
      heart(s / 2, s * 0.52, s * 0.24, '#ffffff');
      heart(s / 2, s * 0.52, s * 0.18, '#f43f5e');
      if (symbol === 'hearts') heart(s * 0.72, s * 0.3, s * 0.1, '#ffe4ec');
    } else if (symbol === 'rose') {
      ctx.fillStyle = '#2ea043';
      ctx.fillRect(s * 0.47, s * 0.5, s * 0.06, s * 0.36);
      ellipse(s * 0.36, s * 0.68, s * 0.1, s * 0.05, '#3cbe50', -0.4);
      ellipse(s / 2, s * 0.38, s * 0.17, s * 0.16, '#e11d48');
      ellipse(s * 0.45, s * 0.34, s * 0.08, s * 0.07, '#fb7185');
      ellipse(s * 0.56, s * 0.42, s * 0.07, s * 0.06, '#be123c');
    } else if (symbol === 'star') {
      star_path(s / 2, s * 0.53, s * 0.3, s * 0.13);
      ctx.fillStyle = '#fff3b0';
      ctx.fill();
    } else if (symbol === 'juice') {
      ctx.beginPath();
      ctx.moveTo(s * 0.34, s * 0.3);
      ctx.lineTo(s * 0.66, s * 0.3);
      ctx.lineTo(s * 0.6, s * 0.8);
      ctx.lineTo(s * 0.4, s * 0.8);
      ctx.closePath();
      ctx.fillStyle = 'rgba(255,255,255,.85)';
      ctx.fill();
      ctx.beginPath();
      ctx.moveTo(s * 0.355, s * 0.42);
      ctx.lineTo(s * 0.645, s * 0.42);
      ctx.lineTo(s * 0.6, s * 0.78);
      ctx.lineTo(s * 0.4, s * 0.78);
      ctx.closePath();
      ctx.fillStyle = '#ff9a1f';
      ctx.fill();
      ellipse(s * 0.66, s * 0.3, s * 0.09, s * 0.09, '#ffb347');
    } else if (symbol === 'text') {
      ctx.font = `bold ${Math.round(s * 0.36)}px sans-serif`;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillStyle = '#ffffff';
      ctx.fillText(args.text, s / 2, s * 0.53);
    } else if (symbol === 'vine') {
      ctx.strokeStyle = '#e9ffd8';
      ctx.lineWidth = s * 0.05;
      ctx.lineCap = 'round';
      ctx.beginPath();
      ctx.moveTo(s * 0.3, s * 0.8);
      ctx.bezierCurveTo(s * 0.2, s * 0.5, s * 0.8, s * 0.55, s * 0.6, s * 0.2);
      ctx.stroke();
      for (const [x, y, r] of [[0.3, 0.62, -0.6], [0.52, 0.5, 0.5], [0.66, 0.33, -0.4]]) ellipse(s * x, s * y, s * 0.09, s * 0.05, '#b8f5a0', r);
    } else if (symbol === 'bolt') {
      ctx.beginPath();
      [[0.56, 0.18], [0.32, 0.56], [0.48, 0.56], [0.42, 0.84], [0.68, 0.44], [0.52, 0.44]].forEach(([x, y]) => ctx.lineTo(s * x, s * y));
      ctx.closePath();
      ctx.fillStyle = '#fff3b0';
      ctx.fill();
    } else if (symbol === 'pompom') {
      for (let i = 0; i < 14; i += 1) {
        const a = (i / 14) * TAU;
        ellipse(s / 2 + Math.cos(a) * s * 0.16, s * 0.45 + Math.sin(a) * s * 0.16, s * 0.1, s * 0.1, i % 2 ? '#ffffff' : '#ffe27a');
      }
      ctx.fillStyle = '#ffffff';
      ctx.fillRect(s * 0.47, s * 0.6, s * 0.06, s * 0.24);
    } else if (symbol === 'wheat') {
      ctx.fillStyle = '#fff1c4';
      ctx.fillRect(s * 0.49, s * 0.3, s * 0.03, s * 0.52);
      for (let i = 0; i < 5; i += 1) {
        ellipse(s * 0.45, s * (0.3 + i * 0.08), s * 0.05, s * 0.028, '#ffd45c', -0.6);
        ellipse(s * 0.56, s * (0.3 + i * 0.08), s * 0.05, s * 0.028, '#ffd45c', 0.6);
      }
      ctx.fillStyle = '#ffffff';
      ellipse(s * 0.72, s * 0.62, s * 0.05, s * 0.04, '#ffffff');
      ctx.fillRect(s * 0.755, s * 0.36, s * 0.02, s * 0.26);
    } else {
      round_rect(s * 0.26, s * 0.44, s * 0.48, s * 0.34, s * 0.04);
      ctx.fillStyle = '#ffffff';
      ctx.fill();
      round_rect(s * 0.22, s * 0.32, s * 0.56, s * 0.14, s * 0.04);
      ctx.fill();
      ctx.font = `bold ${Math.round(s * 0.22)}px sans-serif`;
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      ctx.fillStyle = '#8c8aa0';
      ctx.fillText('?', s / 2, s * 0.62);
    }
  }
  if (type === 'image/webp') return canvas.toDataURL(type, 1);
  // PNG pictures come back as raw RGBA: the caller compresses them harder than the browser does.
  const pixels = ctx.getImageData(0, 0, width, height).data;
  let binary = '';
  for (let offset = 0; offset < pixels.length; offset += 0x8000) binary += String.fromCharCode(...pixels.subarray(offset, offset + 0x8000));
  return 'rgba:' + btoa(binary);
}

/** Draws every job in one headless Chromium and answers their bytes in the same order. */
export async function draw_in_chromium(jobs, frontend_dir) {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} is missing (Debian package chromium)`);
  const { chromium } = createRequire(`${frontend_dir}/package.json`)('playwright-core');
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--headless', '--no-sandbox', '--disable-gpu'] });
  try {
    const page = await browser.newPage();
    const results = [];
    for (const job of jobs) {
      const url = await page.evaluate(paint, job);
      const expected = job.type === 'image/webp' ? 'data:image/webp;base64,' : 'rgba:';
      if (!url.startsWith(expected)) throw new Error(`the browser did not encode ${job.kind} as ${job.type}`);
      results.push(Buffer.from(url.slice(expected.length), 'base64'));
    }
    return results;
  } finally {
    await browser.close();
  }
}
