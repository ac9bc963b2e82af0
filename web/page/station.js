// The station's live page. It follows the station's own JSON Lines (the
// same lines `quillon-cli --json station` writes) from /events and keeps
// no state of its own beyond what they say. Every text that comes from the
// station, a device or a record reaches the page through textContent,
// never as HTML.
'use strict';

(function () {
  const STATES = {
    waiting: 'En espera',
    connecting: 'Conectando',
    erasing: 'Borrando',
    programming: 'Programando',
    verifying: 'Verificando',
    done: 'Terminado',
    failed: 'Falló',
  };
  const OUTCOMES = {
    verified: 'Verificado',
    unchanged: 'Sin cambios',
    verify_failed: 'Falla en verificación',
    no_reply: 'Sin respuesta',
    link_failed: 'Sin enlace',
    device_lost: 'Tessel desconectado',
    refused: 'Rechazado',
    interrupted: 'Interrumpido',
    timeout: 'Tiempo agotado',
    crashed: 'Proceso caído',
    stopped: 'Detenido',
    not_started: 'No empezó',
  };
  // A station that runs for days: the oldest ended tiles leave the page
  // (the counts keep them).
  const MOST_TILES = 200;
  const TOKEN_KEY = 'quillon-token';

  const $ = (id) => document.getElementById(id);
  const meta = document.querySelector('meta[name="quillon-token"]');
  const pageToken = meta ? meta.getAttribute('content') : '';
  let token = pageToken || sessionStorage.getItem(TOKEN_KEY) || '';

  let state;
  function fresh() {
    state = {
      fixtures: {},
      devices: new Map(), // device key -> tile state
      firstOutcome: new Map(), // device key -> ok of its first attempt
      flashed: 0,
      unchanged: 0,
      failed: 0,
      lastT: 0,
      lastAt: performance.now(),
      duration: null,
    };
    $('tiles').replaceChildren();
    for (const id of ['file-name', 'file-sha', 'file-crc', 'batch']) {
      $(id).textContent = '—';
    }
    $('yield').textContent = '—';
    document.body.removeAttribute('data-ended');
  }

  function el(tag, className) {
    const node = document.createElement(tag);
    if (className) {
      node.className = className;
    }
    return node;
  }

  function baseName(path) {
    const cells = String(path).split(/[\\/]/);
    return cells[cells.length - 1] || String(path);
  }

  function seconds(value) {
    if (value < 60) {
      return value.toFixed(1) + ' s';
    }
    const whole = Math.round(value);
    const h = Math.floor(whole / 3600);
    const m = Math.floor((whole % 3600) / 60);
    const s = whole % 60;
    return (h > 0 ? h + ' h ' : '') + m + ' min ' + s + ' s';
  }

  function rateText(bytesPerSecond) {
    if (bytesPerSecond >= 1024 * 1024) {
      return (bytesPerSecond / (1024 * 1024)).toFixed(1) + ' MiB/s';
    }
    if (bytesPerSecond >= 1024) {
      return (bytesPerSecond / 1024).toFixed(1) + ' KiB/s';
    }
    return Math.round(bytesPerSecond) + ' B/s';
  }

  function newTile(key, device) {
    const node = el('section', 'tile');
    const tile = {
      key,
      device,
      node,
      state: 'waiting',
      bytes: 0,
      total: 0,
      rate: 0,
      eraseT: null,
      startT: null,
      endT: null,
      outcome: '',
      ok: null,
      error: '',
      unitSerial: '',
      log: '',
      cells: {},
    };
    for (const cell of ['name', 'link', 'serials', 'state', 'bar', 'speed', 'result', 'cause',
      'log']) {
      tile.cells[cell] = el(cell === 'bar' ? 'progress' : 'div', cell);
      node.append(tile.cells[cell]);
    }
    tile.cells.bar.max = 100;
    tile.cells.bar.value = 0;
    state.devices.set(key, tile);
    $('tiles').append(node);
    trimTiles();
    return tile;
  }

  function trimTiles() {
    if (state.devices.size <= MOST_TILES) {
      return;
    }
    for (const [key, tile] of state.devices) {
      if (tile.ok !== null) {
        tile.node.remove();
        state.devices.delete(key);
        return;
      }
    }
  }

  function draw(tile) {
    const d = tile.device;
    const fixture = state.fixtures[d.link];
    tile.cells.name.textContent = fixture || d.path || d.link;
    tile.cells.link.textContent = fixture || d.path ? d.link : '';
    const serials = [];
    if (d.serial) {
      serials.push('Serie del dispositivo: ' + d.serial);
    }
    if (tile.unitSerial) {
      serials.push('Serie de la unidad: ' + tile.unitSerial);
    }
    tile.cells.serials.textContent = serials.join(' · ');
    tile.cells.state.textContent = STATES[tile.state] || tile.state;
    const percent = tile.total > 0 ? Math.min(100, Math.floor((tile.bytes * 100) / tile.total))
      : (tile.state === 'done' ? 100 : 0);
    tile.cells.bar.value = percent;
    tile.cells.bar.textContent = percent + ' %';
    let speed = tile.total > 0 || tile.state === 'done' ? percent + ' %' : '';
    if (tile.rate > 0) {
      speed += ' · ' + rateText(tile.rate);
      if (tile.ok === null && tile.total > tile.bytes) {
        speed += ' · quedan ' + seconds((tile.total - tile.bytes) / tile.rate);
      }
    }
    if (tile.startT !== null) {
      const end = tile.endT !== null ? tile.endT : now();
      speed += (speed ? ' · ' : '') + seconds(Math.max(0, end - tile.startT));
    }
    tile.cells.speed.textContent = speed;
    tile.cells.result.textContent =
      tile.ok === null ? 'En espera' : (OUTCOMES[tile.outcome] || tile.outcome);
    tile.cells.cause.textContent = tile.ok === false ? tile.outcome + ': ' + tile.error : '';
    tile.cells.log.textContent = tile.log;
    tile.node.classList.toggle('good', tile.ok === true);
    tile.node.classList.toggle('bad', tile.ok === false);
    tile.node.dataset.state = tile.state;
    tile.node.dataset.outcome = tile.outcome;
    tile.node.dataset.link = d.link;
  }

  function now() {
    return state.lastT + (performance.now() - state.lastAt) / 1000;
  }

  function drawHeader() {
    $('count-flashed').textContent = state.flashed;
    $('count-unchanged').textContent = state.unchanged;
    $('count-failed').textContent = state.failed;
    let first = 0;
    let firstOk = 0;
    for (const ok of state.firstOutcome.values()) {
      first += 1;
      firstOk += ok ? 1 : 0;
    }
    $('yield').textContent = first > 0 ? ((firstOk * 100) / first).toFixed(1) + ' %' : '—';
    drawElapsed();
  }

  function drawElapsed() {
    $('elapsed').textContent = seconds(state.duration !== null ? state.duration : now());
  }

  // The station's own rules for a row (cli/station/station.cpp), applied
  // to the same lines.
  function apply(line) {
    if (typeof line.t === 'number') {
      state.lastT = line.t;
      state.lastAt = performance.now();
    }
    if (!line.device) {
      if (line.event === 'station') {
        const file = line.file || {};
        state.fixtures = line.fixtures || {};
        $('file-name').textContent = baseName(file.path || '');
        $('file-name').title = file.path || '';
        $('file-sha').textContent = (file.sha256 || '').slice(0, 16);
        $('file-sha').title = file.sha256 || '';
        $('file-crc').textContent = file.crc_hex || '—';
        $('batch').textContent = typeof line.batch === 'string' ? line.batch : '—';
      } else if (line.event === 'result') {
        state.duration = typeof line.duration === 'number' ? line.duration : line.t;
        document.body.dataset.ended = 'true';
        setConnection('La estación terminó', '');
      }
      drawHeader();
      return;
    }
    const key = JSON.stringify([line.device.link, line.device.path, line.device.serial]);
    let tile = state.devices.get(key);
    if (line.event === 'found' || !tile) {
      // A device found again (plugged back in) starts an attempt of its own.
      if (tile) {
        tile.node.remove();
        state.devices.delete(key);
      }
      tile = newTile(key, line.device);
    }
    switch (line.event) {
      case 'started':
        tile.state = 'connecting';
        tile.startT = line.t;
        break;
      case 'file':
        tile.state = 'erasing';
        break;
      case 'erase':
        tile.state = 'programming';
        tile.eraseT = line.t;
        break;
      case 'progress':
        tile.bytes = line.bytes || 0;
        tile.total = line.total_bytes || tile.total;
        if (tile.eraseT !== null && line.t > tile.eraseT) {
          tile.rate = tile.bytes / (line.t - tile.eraseT);
        }
        if (tile.total > 0 && tile.bytes >= tile.total) {
          tile.state = 'verifying';
        }
        break;
      case 'verify':
        tile.state = 'verifying';
        break;
      case 'log':
        tile.log = line.line || '';
        break;
      case 'result':
        if (typeof line.bytes === 'number') {
          tile.bytes = line.bytes;
        }
        if (typeof line.rate === 'number') {
          tile.rate = line.rate;
        }
        if (typeof line.unit_serial === 'string') {
          tile.unitSerial = line.unit_serial;
        }
        // A page opened after the device ended gets no `started`.
        if (tile.startT === null && typeof line.duration === 'number') {
          tile.startT = Math.max(0, line.t - line.duration);
        }
        break;
      case 'finished':
        tile.ok = line.ok === true;
        tile.outcome = line.outcome || '';
        tile.error = line.error || '';
        tile.state = tile.ok ? 'done' : 'failed';
        tile.endT = line.t;
        if (tile.startT === null) {
          tile.startT = line.t;
        }
        if (tile.ok && tile.outcome === 'unchanged') {
          state.unchanged += 1;
        } else if (tile.ok) {
          state.flashed += 1;
        } else {
          state.failed += 1;
        }
        if (!state.firstOutcome.has(key)) {
          state.firstOutcome.set(key, tile.ok);
        }
        drawHeader();
        break;
      case 'removed':
        if (tile.startT === null && tile.ok === null) {
          tile.node.remove();
          state.devices.delete(key);
          return;
        }
        tile.log = 'Desconectado';
        break;
      default:
        break;
    }
    draw(tile);
  }

  function setConnection(text, kind) {
    const node = $('connection');
    node.textContent = text;
    node.className = 'connection' + (kind ? ' ' + kind : '');
  }

  function follow() {
    const source = new EventSource('events');
    source.onopen = () => {
      if (!document.body.dataset.ended) {
        setConnection('En vivo', 'live');
      }
    };
    source.onmessage = (event) => {
      let line;
      try {
        line = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      apply(line);
    };
    source.addEventListener('reset', fresh);
    source.addEventListener('end', () => {
      source.close();
      document.body.dataset.ended = 'true';
      setConnection('La estación terminó', '');
      for (const tile of state.devices.values()) {
        draw(tile);
      }
      drawHeader();
    });
    source.onerror = () => {
      if (!document.body.dataset.ended) {
        setConnection('Sin conexión con la estación; reintentando…', 'lost');
      }
    };
  }

  function message(text) {
    $('control-message').textContent = text;
  }

  function showControls() {
    const haveToken = token !== '';
    $('finish').disabled = !haveToken || $('finish').dataset.pressed === 'true';
    $('stop').disabled = !haveToken;
    $('token-form').hidden = haveToken;
    if (!haveToken) {
      message('Solo lectura: pegue la clave de control para usar los botones.');
    }
  }

  async function press(which) {
    if (!token) {
      showControls();
      return;
    }
    let answer;
    try {
      answer = await fetch('control/' + which, {
        method: 'POST',
        headers: {'X-Quillon-Token': token},
        cache: 'no-store',
        credentials: 'omit',
      });
    } catch (e) {
      message('La estación no contestó.');
      return;
    }
    if (answer.status === 403) {
      message('Clave de control incorrecta: la estación no hizo nada.');
      if (token !== pageToken) {
        sessionStorage.removeItem(TOKEN_KEY);
        token = pageToken;
        showControls();
      }
      return;
    }
    if (!answer.ok) {
      message('La estación rechazó la orden (' + answer.status + ').');
      return;
    }
    if (which === 'finish') {
      // A second press would count as a second Ctrl-C (stop now): a
      // double click must not do that.
      $('finish').disabled = true;
      $('finish').dataset.pressed = 'true';
    }
    message(which === 'finish'
      ? 'Orden dada: terminar lo que corre y no empezar más.'
      : 'Orden dada: detener ahora.');
  }

  document.addEventListener('DOMContentLoaded', () => {
    fresh();
    $('finish').addEventListener('click', () => press('finish'));
    $('stop').addEventListener('click', () => press('stop'));
    $('token-form').addEventListener('submit', (event) => {
      event.preventDefault();
      const given = $('token-input').value.trim();
      if (given) {
        token = given;
        sessionStorage.setItem(TOKEN_KEY, given);
        $('token-input').value = '';
        message('');
      }
      showControls();
    });
    showControls();
    follow();
    setInterval(() => {
      drawElapsed();
      for (const tile of state.devices.values()) {
        if (tile.ok === null && tile.startT !== null) {
          draw(tile);
        }
      }
    }, 500);
  });
})();
