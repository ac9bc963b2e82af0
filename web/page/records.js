// The records dashboard. Every number on it comes from the server's two
// questions, /api/summary and /api/records, whose answers are the lines
// `quillon-cli --json records summary` and `records` print; the page only
// adds them up and draws them. Every text from a record reaches the page
// through textContent or an attribute, never as HTML.
'use strict';

(function () {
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
    started: 'Sin terminar',
  };
  const PASSED = new Set(['verified', 'unchanged']);
  const LATEST = 50;
  const LATEST_FAILED = 20;
  const MOST_LISTED = 1000;
  const SVG = 'http://www.w3.org/2000/svg';

  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);
  const since = params.get('since') || '';
  const until = params.get('until') || '';
  const find = params.get('find') || '';
  // Seconds between reloads; 0 keeps the page as it is.
  const refresh = params.has('refresh') ? Number(params.get('refresh')) : 60;
  let loads = 0;

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) {
      node.className = className;
    }
    if (text !== undefined && text !== null) {
      node.textContent = String(text);
    }
    return node;
  }

  function svg(tag, attributes) {
    const node = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      node.setAttribute(name, String(value));
    }
    return node;
  }

  function windowQuery() {
    const query = {};
    if (since) {
      query.since = since;
    }
    if (until) {
      query.until = until;
    }
    return query;
  }

  // The events of one answer, the result apart; an error carries the
  // server's own sentence.
  async function ask(path, query) {
    const answer = await fetch(path + '?' + new URLSearchParams(query).toString(),
      { cache: 'no-store', credentials: 'same-origin' });
    const text = await answer.text();
    const lines = [];
    for (const line of text.split('\n')) {
      if (line) {
        try {
          lines.push(JSON.parse(line));
        } catch (e) {
          throw new Error('respuesta ilegible (HTTP ' + answer.status + ')');
        }
      }
    }
    const result = lines.find((line) => line.event === 'result');
    if (!answer.ok || !result || !result.ok) {
      throw new Error(result && result.error ? result.error : 'HTTP ' + answer.status);
    }
    return lines.filter((line) => line.event !== 'result');
  }

  function failedOf(row) {
    return Object.values(row.failures).reduce((sum, n) => sum + n, 0);
  }

  function percent(value) {
    return value.toFixed(1) + ' %';
  }

  function timeText(iso) {
    return String(iso).replace('T', ' ').replace(/\.\d+Z$/, '').replace(/Z$/, '');
  }

  function seconds(value) {
    return Number(value).toFixed(2) + ' s';
  }

  function dayBefore(day) {
    const at = new Date(day + 'T00:00:00Z');
    at.setUTCDate(at.getUTCDate() - 1);
    return at.toISOString().slice(0, 10);
  }

  function hourLabel(group, previous) {
    const day = group.slice(0, 10);
    const hour = group.slice(11, 13) + 'h';
    return previous && previous.slice(0, 10) === day ? hour : day.slice(8, 10) + '/' +
      day.slice(5, 7) + ' ' + hour;
  }

  function dayLabel(group) {
    return group.slice(8, 10) + '/' + group.slice(5, 7);
  }

  // Attempts as bars (the failed on top, in red) and the first-pass yield
  // as a line on a scale of its own, one group a bar.
  function drawChart(container, rows, label, kind) {
    container.replaceChildren();
    if (rows.length === 0) {
      container.append(el('p', 'empty', 'Sin intentos en este periodo.'));
      return;
    }
    // Drawn at the width it is shown at, so that its text keeps its size.
    const width = Math.max(320, Math.round(container.clientWidth || 720));
    const height = 230;
    const left = 44;
    const right = 44;
    const top = 12;
    const bottom = 40;
    const plotWidth = width - left - right;
    const plotHeight = height - top - bottom;
    const most = Math.max(1, ...rows.map((row) => row.attempts));
    const step = plotWidth / rows.length;
    const barWidth = Math.max(1, Math.min(36, step * 0.7));
    const chart = svg('svg', {
      viewBox: '0 0 ' + width + ' ' + height,
      role: 'img',
      class: 'chart-' + kind,
    });
    const title = svg('title');
    title.textContent = kind === 'hour' ? 'Intentos y rendimiento por hora'
      : 'Intentos y rendimiento por día';
    chart.append(title);
    const base = top + plotHeight;
    chart.append(svg('line', { class: 'axis', x1: left, y1: base, x2: width - right, y2: base }));
    chart.append(svg('line', { class: 'axis', x1: left, y1: top, x2: width - right, y2: top }));
    const axisText = (x, y, text, anchor) => {
      const node = svg('text', { x, y, 'text-anchor': anchor });
      node.textContent = text;
      chart.append(node);
    };
    axisText(left - 6, top + 4, String(most), 'end');
    axisText(left - 6, base, '0', 'end');
    axisText(width - right + 6, top + 4, '100 %', 'start');
    axisText(width - right + 6, base, '0 %', 'start');
    const labelEvery = Math.max(1, Math.ceil(rows.length / Math.max(2, Math.floor(plotWidth / 72))));
    const points = [];
    rows.forEach((row, i) => {
      const failed = failedOf(row);
      const x = left + step * i + (step - barWidth) / 2;
      const group = svg('g', {
        class: 'bar',
        'data-group': row.group,
        'data-attempts': row.attempts,
        'data-failed': failed,
        'data-units': row.units,
        'data-first-pass': row.first_pass,
        'data-yield': row.first_pass_yield,
      });
      const tip = svg('title');
      tip.textContent = row.group + ': ' + row.attempts + ' intentos, ' + failed +
        ' fallidos; rendimiento a la primera ' + percent(row.first_pass_yield) + ' (' +
        row.first_pass + ' de ' + row.units + ' unidades)';
      group.append(tip);
      const passedHeight = ((row.attempts - failed) / most) * plotHeight;
      const failedHeight = (failed / most) * plotHeight;
      group.append(svg('rect', {
        class: 'passed', x, width: barWidth, y: base - passedHeight, height: passedHeight,
      }));
      group.append(svg('rect', {
        class: 'failed',
        x,
        width: barWidth,
        y: base - passedHeight - failedHeight,
        height: failedHeight,
      }));
      chart.append(group);
      const centre = x + barWidth / 2;
      points.push([centre, base - (row.first_pass_yield / 100) * plotHeight]);
      if (i % labelEvery === 0) {
        axisText(centre, base + 14, label(row.group, i > 0 ? rows[i - labelEvery].group : null),
          'middle');
      }
    });
    chart.append(svg('polyline', {
      class: 'yield',
      points: points.map((p) => p[0].toFixed(1) + ',' + p[1].toFixed(1)).join(' '),
    }));
    for (const [x, y] of points) {
      chart.append(svg('circle', { class: 'yield-dot', cx: x.toFixed(1), cy: y.toFixed(1), r: 2.5 }));
    }
    container.append(chart);
  }

  function drawTotals(days) {
    const sum = (key) => days.reduce((total, row) => total + row[key], 0);
    const units = sum('units');
    $('total-attempts').textContent = sum('attempts');
    $('total-units').textContent = units;
    $('total-verified').textContent = sum('units_verified');
    $('total-failed').textContent = days.reduce((total, row) => total + failedOf(row), 0);
    $('total-yield').textContent = units > 0 ? percent((sum('first_pass') * 100) / units) : '—';
  }

  function drawCauses(days) {
    const counts = new Map();
    for (const row of days) {
      for (const [outcome, count] of Object.entries(row.failures)) {
        counts.set(outcome, (counts.get(outcome) || 0) + count);
      }
    }
    const sorted = [...counts].sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]));
    const most = sorted.length > 0 ? sorted[0][1] : 1;
    const body = $('causes');
    body.replaceChildren();
    if (sorted.length === 0) {
      const row = el('tr');
      const cell = el('td', 'note', 'Ninguna falla en este periodo.');
      cell.colSpan = 3;
      row.append(cell);
      body.append(row);
    }
    for (const [outcome, count] of sorted) {
      const row = el('tr');
      row.dataset.outcome = outcome;
      row.dataset.count = count;
      row.append(el('td', '', (OUTCOMES[outcome] || outcome) + ' (' + outcome + ')'));
      row.append(el('td', 'count', count));
      const meterCell = el('td', 'meter-cell');
      const meter = el('span', 'meter');
      meter.style.width = ((count * 100) / most).toFixed(1) + '%';
      meterCell.append(meter);
      row.append(meterCell);
      body.append(row);
    }
  }

  // A cell that finds the unit (or batch) it names: a link to this page.
  function findCell(value, className) {
    const cell = el('td', className);
    if (value !== null && value !== undefined && value !== '') {
      const link = el('a', '', value);
      link.href = '?' + new URLSearchParams({ find: value }).toString();
      cell.append(link);
    }
    return cell;
  }

  const COLUMNS = {
    started: (r) => el('td', 'mono nowrap', timeText(r.started_at)),
    result: (r) => el('td', PASSED.has(r.result) ? 'good' : 'bad',
      OUTCOMES[r.result] || r.result),
    device_serial: (r) => findCell(r.device_serial),
    unit_serial: (r) => findCell(r.unit_serial, 'mono'),
    unit_text: (r) => findCell(r.unit_text),
    batch: (r) => findCell(r.batch),
    fixture: (r) => el('td', 'nowrap', r.fixture),
    host: (r) => el('td', 'nowrap', r.host),
    duration: (r) => el('td', 'nowrap', seconds(r.duration)),
    cause: (r) => el('td', 'cause', r.cause),
  };
  const WIDE = ['started', 'result', 'device_serial', 'unit_serial', 'unit_text', 'batch',
    'fixture', 'host', 'duration', 'cause'];
  const NARROW = ['started', 'result', 'device_serial', 'unit_serial', 'fixture', 'host',
    'cause'];

  function drawRecords(body, records, columns) {
    body.replaceChildren();
    for (const record of records) {
      const row = el('tr');
      row.dataset.id = record.id;
      row.dataset.result = record.result;
      for (const column of columns) {
        row.append(COLUMNS[column](record));
      }
      body.append(row);
    }
    if (records.length === 0) {
      const row = el('tr');
      const cell = el('td', 'note', 'Sin intentos.');
      cell.colSpan = columns.length;
      row.append(cell);
      body.append(row);
    }
  }

  function drawHistory(records) {
    $('history').hidden = false;
    $('history-title').textContent = 'Historial de «' + find + '»';
    let note = records.length === 0 ? 'Ningún registro con ese dispositivo, unidad o lote.'
      : records.length + (records.length === 1 ? ' intento' : ' intentos') +
        ', del más reciente al primero.';
    if (records.length >= MOST_LISTED) {
      note = 'Los ' + MOST_LISTED + ' intentos más recientes, del último hacia atrás.';
    }
    $('history-note').textContent = note;
    drawRecords($('history-rows'), records, WIDE);
  }

  function showError(message) {
    const box = $('error');
    box.hidden = !message;
    box.textContent = message ? 'No se pudieron leer los registros: ' + message : '';
  }

  async function load() {
    const range = windowQuery();
    try {
      // All at once: the hours wait only for the latest attempt, which
      // names the last day with records, never for the whole days' summary.
      const latestAsked = ask('/api/records', Object.assign({ latest: LATEST }, range));
      let hoursNote = since || until ? 'En el periodo elegido.' : '';
      const hoursAsked = latestAsked.then((latest) => {
        if (since || until || latest.length === 0) {
          return ask('/api/summary', Object.assign({ by: 'hour' }, range));
        }
        // No window: the hours of the last two days that have records.
        const from = dayBefore(latest[0].started_at.slice(0, 10));
        hoursNote = 'Desde el ' + from + ' (UTC).';
        return ask('/api/summary', { by: 'hour', since: from });
      });
      const [days, hours, latest, failed, history] = await Promise.all([
        ask('/api/summary', Object.assign({ by: 'day' }, range)),
        hoursAsked,
        latestAsked,
        ask('/api/records', Object.assign({ latest: LATEST_FAILED, result: 'failed' }, range)),
        // A unit's or batch's history is its whole history, whatever the window.
        find ? ask('/api/records', { find, latest: MOST_LISTED }) : Promise.resolve(null),
      ]);
      drawTotals(days);
      drawChart($('chart-day'), days, dayLabel, 'day');
      drawChart($('chart-hour'), hours, hourLabel, 'hour');
      $('hours-note').textContent = hoursNote;
      drawCauses(days);
      drawRecords($('failed-rows'), failed, NARROW);
      drawRecords($('latest-rows'), latest, WIDE);
      if (history) {
        drawHistory(history);
      }
      showError('');
      $('status').textContent = 'Actualizado ' + new Date().toISOString().slice(11, 19) + ' UTC';
      $('status').classList.remove('lost');
    } catch (error) {
      showError(error.message);
      $('status').textContent = 'Sin datos';
      $('status').classList.add('lost');
    }
    loads += 1;
    document.body.dataset.loads = String(loads);
    if (refresh > 0) {
      setTimeout(load, refresh * 1000);
    }
  }

  // The page's own address carries the window and the search, so that a
  // view can be kept, reloaded or sent.
  function go(changes) {
    const next = new URLSearchParams(location.search);
    for (const [name, value] of Object.entries(changes)) {
      if (value) {
        next.set(name, value);
      } else {
        next.delete(name);
      }
    }
    location.search = next.toString();
  }

  $('since').value = since;
  $('until').value = until;
  $('find').value = find;
  $('window').addEventListener('submit', (event) => {
    event.preventDefault();
    go({ since: $('since').value.trim(), until: $('until').value.trim() });
  });
  $('search').addEventListener('submit', (event) => {
    event.preventDefault();
    go({ find: $('find').value.trim() });
  });
  $('clear').addEventListener('click', () => go({ find: '' }));
  load();
}());
