// Account details: the equity curve and the long/short exposure history,
// drawn with uPlot (static/vendor/uplot). Times are shown in UTC+8 like the
// daily results. Exposes Harbrook.detailsCharts.render(container, curve, period).
'use strict';

(() => {
  const ZONE = 'Asia/Shanghai';
  const COLORS = { equity: '#1f5fbf', long: '#1a7f4b', short: '#b42318' };

  const number = new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 2 });
  const axisNumber = new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 2 });
  const axisLarge = new Intl.NumberFormat('zh-CN', { notation: 'compact', maximumFractionDigits: 2 });

  // Whole figures up to millions keep every digit that tells ticks apart.
  function axisValues(u, values) {
    return values.map((value) => {
      if (value == null) return '';
      return Math.abs(value) >= 1e7 ? axisLarge.format(value) : axisNumber.format(value);
    });
  }

  function seriesValue(u, value) {
    return value == null ? '—' : number.format(value);
  }

  // A curve of one or two samples is drawn as points: a line needs more. The
  // time axis spans the period (seconds `from` to `to`) whatever the samples
  // cover; the box carries the drawn span in data-x-min and data-x-max.
  function chartOptions(box, width, title, series, few, period) {
    return {
      width,
      height: 220,
      title,
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), ZONE),
      cursor: { drag: { x: false, y: false } },
      legend: { live: true },
      scales: {
        x: {
          time: true,
          // uPlot pads a lone sample by its magnitude (years); the period is
          // the span, and the samples all lie within it.
          range: (u, min, max) => (period ? [period.from, period.to] : [min, max]),
        },
      },
      hooks: {
        setScale: [(u, key) => {
          if (key !== 'x') return;
          box.dataset.xMin = String(u.scales.x.min);
          box.dataset.xMax = String(u.scales.x.max);
        }],
      },
      axes: [
        { stroke: '#66707c', grid: { stroke: '#eceef1' }, ticks: { stroke: '#d9dde3' } },
        { stroke: '#66707c', grid: { stroke: '#eceef1' }, ticks: { stroke: '#d9dde3' }, size: 70, values: axisValues },
      ],
      series: [{ label: '时间' }].concat(series.map((item) => ({
        label: item.label,
        stroke: item.color,
        width: 1.5,
        points: { show: few, size: 7 },
        value: seriesValue,
      }))),
    };
  }

  function empty(box, text) {
    const note = document.createElement('p');
    note.className = 'muted details-empty';
    note.textContent = text;
    box.append(note);
  }

  // Draws both charts into `container` (replacing what was there). Returns a
  // function that releases the charts and their size observer.
  function render(container, curve, period) {
    container.replaceChildren();
    const points = Array.isArray(curve) ? curve.filter((p) => Number.isFinite(p.at)) : [];
    const span = period && Number.isFinite(period.from) && Number.isFinite(period.to) && period.from < period.to
      ? period : null;
    const equityBox = document.createElement('div');
    equityBox.className = 'details-chart';
    equityBox.dataset.chart = 'equity';
    const exposureBox = document.createElement('div');
    exposureBox.className = 'details-chart';
    exposureBox.dataset.chart = 'exposure';
    container.append(equityBox, exposureBox);
    if (points.length === 0 || typeof uPlot === 'undefined') {
      empty(equityBox, '权益曲线：所选时段尚无记录（每 5 分钟记录一次，每小时显示一点）');
      empty(exposureBox, '多空敞口：所选时段尚无记录');
      return () => {};
    }
    const times = points.map((p) => p.at);
    const value = (key) => points.map((p) => (Number.isFinite(p[key]) ? p[key] : null));
    const few = points.length < 3;
    const width = () => Math.max(280, container.clientWidth / (container.clientWidth > 900 ? 2 : 1) - 16);
    const charts = [
      new uPlot(chartOptions(equityBox, width(), '权益（USD）', [{ label: '权益', color: COLORS.equity }], few, span),
        [times, value('equity')], equityBox),
      new uPlot(chartOptions(exposureBox, width(), '多空敞口（USD 名义价值）', [
        { label: '多头', color: COLORS.long },
        { label: '空头', color: COLORS.short },
      ], few, span), [times, value('long'), value('short')], exposureBox),
    ];
    const observer = new ResizeObserver(() => {
      for (const chart of charts) chart.setSize({ width: width(), height: 220 });
    });
    observer.observe(container);
    return () => {
      observer.disconnect();
      for (const chart of charts) chart.destroy();
    };
  }

  window.Harbrook = window.Harbrook || {};
  window.Harbrook.detailsCharts = { render };
})();
