// The Mapview page: one tile layer per map with a switch between them, an overlay of the ranges of
// the zoom level shown, a panel with the map's description, and the tile under a click.
'use strict';
(function () {
  const TILE = 256;

  function esc(text) {
    return String(text).replace(/[&<>"']/g, (c) => ({
      '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'
    })[c]);
  }

  function size(bytes) {
    if (bytes >= 1e9) return (bytes / 1e9).toFixed(2) + ' GB';
    if (bytes >= 1e6) return (bytes / 1e6).toFixed(2) + ' MB';
    if (bytes >= 1e3) return (bytes / 1e3).toFixed(1) + ' kB';
    return bytes + ' B';
  }

  function zoomlimits(m) {
    const zs = m.zooms.map((z) => z.zoom).filter((z) => z <= 30);
    return zs.length ? [Math.min(...zs), Math.max(...zs)] : [0, 0];
  }

  // The zoom level whose tiles are on screen: the view's, within the map's own levels.
  function nativezoom(m, zoom) {
    const [lo, hi] = zoomlimits(m);
    return Math.max(lo, Math.min(hi, zoom));
  }

  function rangebounds(r) {
    return L.latLngBounds([r.south, r.west], [r.north, r.east]);
  }

  function panelhtml(m) {
    let h = '<h1>' + esc(m.index) + ': ' + esc(m.name) + '</h1>';
    h += '<div class="mv-provider">Provider: ' + esc(m.provider) + '</div>';
    h += '<div>' + m.tiles + ' tiles in ' + m.positions + ' positions, ' + size(m.bytes) +
         ' of tiles, ' + size(m.size) + ' in all</div>';
    h += '<h2>Files</h2><table><tr><th>file</th><th>size</th></tr>';
    for (const f of m.files) h += '<tr><td>' + esc(f.name) + '</td><td>' + size(f.size) + '</td></tr>';
    h += '</table><h2>Zoom levels</h2><table><tr><th>zoom</th><th>ranges</th><th>tiles</th>' +
         '<th>empty</th><th>size</th></tr>';
    for (const z of m.zooms) {
      h += '<tr><td>' + z.zoom + '</td><td>' + z.ranges + '</td><td>' + z.tiles + '</td><td>' +
           (z.positions - z.tiles) + '</td><td>' + size(z.bytes) + '</td></tr>';
    }
    h += '</table><h2>Ranges</h2><table><tr><th>zoom</th><th>x</th><th>y</th><th>tiles</th>' +
         '<th>size</th></tr>';
    for (const r of m.ranges) {
      h += '<tr><td>' + r.zoom + '</td><td>' + r.min_x + '&ndash;' + r.max_x + '</td><td>' +
           r.min_y + '&ndash;' + r.max_y + '</td><td>' + r.tiles + '/' + r.positions + '</td><td>' +
           size(r.bytes) + '</td></tr>';
    }
    return h + '</table>';
  }

  function start(maps) {
    const view = L.map('map', { minZoom: 0, maxZoom: 22, worldCopyJump: false });
    const layers = [];
    const base = {};
    maps.forEach((m, i) => {
      const [lo, hi] = zoomlimits(m);
      const layer = L.tileLayer('/maps/' + i + '/{z}/{x}/{y}', {
        tileSize: TILE, minZoom: 0, maxZoom: 22, minNativeZoom: lo, maxNativeZoom: hi,
        noWrap: true, attribution: esc(m.provider)
      });
      layer.mapIndex = i;
      layers.push(layer);
      base[esc(i + ': ' + m.name)] = layer;
    });
    const outlines = L.layerGroup();
    let active = 0;

    function drawoutlines() {
      outlines.clearLayers();
      const m = maps[active];
      const z = nativezoom(m, view.getZoom());
      for (const r of m.ranges) {
        if (r.zoom !== z || r.north === null || r.west === null) continue;
        L.rectangle(rangebounds(r), { color: '#e0f', weight: 2, fill: false, interactive: false })
          .addTo(outlines);
      }
    }

    function show(i) {
      active = i;
      document.getElementById('panel').innerHTML = panelhtml(maps[i]);
      drawoutlines();
    }

    L.control.layers(base, { 'Range outlines': outlines }, { collapsed: false }).addTo(view);
    view.on('baselayerchange', (e) => show(e.layer.mapIndex));
    view.on('zoomend', drawoutlines);
    view.on('click', (e) => {
      const m = maps[active];
      const z = nativezoom(m, view.getZoom());
      const p = view.project(e.latlng, z).divideBy(TILE).floor();
      const popup = L.popup().setLatLng(e.latlng).setContent('zoom ' + z + ', x ' + p.x + ', y ' + p.y).openOn(view);
      if (p.x < 0 || p.y < 0) return;
      fetch('/maps/' + active + '/' + z + '/' + p.x + '/' + p.y + '.json')
        .then((r) => r.json())
        .then((t) => popup.setContent(
          '<table><tr><td>zoom</td><td>' + t.zoom + '</td></tr><tr><td>column</td><td>' + t.x +
          '</td></tr><tr><td>row</td><td>' + t.y + '</td></tr><tr><td>length</td><td>' + t.length +
          '</td></tr><tr><td>kind</td><td>' + esc(t.kind) + '</td></tr><tr><td>range</td><td>' +
          (t.range === null ? 'none' : t.range) + '</td></tr></table>'))
        .catch(() => popup.setContent('zoom ' + z + ', x ' + p.x + ', y ' + p.y + ': no answer'));
    });

    if (layers.length) layers[0].addTo(view);
    // Starts on the area of the first map's lowest zoom level.
    const first = maps[0];
    let bounds = null;
    if (first) {
      const z = zoomlimits(first)[0];
      for (const r of first.ranges) {
        if (r.zoom !== z || r.north === null) continue;
        bounds = bounds ? bounds.extend(rangebounds(r)) : rangebounds(r);
      }
    }
    if (bounds) view.fitBounds(bounds); else view.setView([0, 0], 0);
    if (maps.length) show(0);
    if (location.hash === '#ranges') outlines.addTo(view);
    window.mapview = { view, layers, outlines, maps, show };
  }

  fetch('/maps.json')
    .then((r) => r.json())
    .then(start)
    .catch((e) => {
      document.getElementById('panel').textContent = 'Cannot read the maps: ' + e;
    });
})();
