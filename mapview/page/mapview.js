// The Mapview page: one tile layer per map with a switch between them, a second map over the first
// with an opacity slider to compare them, an overlay of the ranges of the zoom level shown, a panel
// with the map's description, and the tile under a click.
//
// Tiles are asked for only inside a map's bounds, and the view goes out at most ZOOM_OUT levels
// past the map's lowest level, so the tiles of one view are never more than fill the screen at
// that scale. The view is kept in the address (#zoom/lat/lon/map[/over/opacity][/ranges]), read
// when the page opens and whenever the address changes, so that a view can be reloaded and sent.
'use strict';
(function () {
  const TILE = 256;
  const ZOOM_OUT = 2;  // levels the view goes out beyond a map's lowest level
  const MAX_ZOOM = 22;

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

  // The map's levels a viewer can show (ranges deeper than 30 have no bounds a double tells apart).
  function levels(m) {
    return m.zooms.map((z) => z.zoom).filter((z) => z <= 30);
  }

  function zoomlimits(m) {
    const zs = levels(m);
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

  // The bounds of the map's ranges (of one level, or of all that have bounds); null for none.
  function mapbounds(m, zoom) {
    let b = null;
    for (const r of m.ranges) {
      if ((zoom !== undefined && r.zoom !== zoom) || r.north === null || r.west === null) continue;
      b = b ? b.extend(rangebounds(r)) : rangebounds(r);
    }
    return b;
  }

  function panelhtml(m, others) {
    let h = '<h1>' + esc(m.index) + ': ' + esc(m.name) + '</h1>';
    h += '<div class="mv-provider">Provider: ' + esc(m.provider) + '</div>';
    h += '<div>' + m.tiles + ' tiles in ' + m.positions + ' positions, ' + size(m.bytes) +
         ' of tiles, ' + size(m.size) + ' in all</div>';
    const [lo] = zoomlimits(m);
    h += '<div class="mv-limit">The view goes out to zoom ' + Math.max(0, lo - ZOOM_OUT) +
         ', ' + ZOOM_OUT + ' levels beyond the map\'s lowest level (' + lo + ').</div>';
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
    h += '</table>';
    if (others.length) {
      h += '<h2>Not shown</h2>';
      for (const o of others) {
        h += '<div class="mv-unavailable">' + esc(o.index) + ': ' + esc(o.name) + ': ' +
             esc(o.unavailable) + '</div>';
      }
    }
    return h;
  }

  // What the view says about the map's levels at a zoom, or '' when it has that level.
  function levelnote(m, zoom) {
    const zs = levels(m);
    const [lo, hi] = zoomlimits(m);
    if (!zs.length) return 'This map has no zoom level a viewer can show.';
    if (zoom < lo) {
      return 'Zoom ' + zoom + ': this map starts at zoom ' + lo + '; its tiles are drawn smaller, ' +
             'and the view goes out no further than zoom ' + Math.max(0, lo - ZOOM_OUT) + '.';
    }
    if (zoom > hi) return 'Zoom ' + zoom + ': this map ends at zoom ' + hi + '; its tiles are drawn larger.';
    if (!zs.includes(zoom)) {
      return 'This map has no zoom level ' + zoom + ' (its levels: ' + zs.join(', ') + ').';
    }
    return '';
  }

  // The view named by an address: {zoom, lat, lon, map, over, opacity, ranges}, null when it names
  // none. Only "#ranges" turns the outlines on and keeps the view.
  function parsehash(hash) {
    const parts = hash.replace(/^#/, '').split('/').filter((p) => p !== '');
    const view = { ranges: false };
    if (parts.length && parts[parts.length - 1] === 'ranges') {
      view.ranges = true;
      parts.pop();
    }
    if (parts.length === 0) return view.ranges ? view : null;
    if (parts.length !== 4 && parts.length !== 6) return null;
    const n = parts.map(Number);
    if (n.some((v) => !Number.isFinite(v))) return null;
    if (!Number.isInteger(n[0]) || !Number.isInteger(n[3]) || Math.abs(n[1]) > 90 ||
        Math.abs(n[2]) > 180) {
      return null;
    }
    Object.assign(view, { zoom: n[0], lat: n[1], lon: n[2], map: n[3] });
    if (parts.length === 6) {
      if (!Number.isInteger(n[4]) || n[5] < 0 || n[5] > 100) return null;
      Object.assign(view, { over: n[4], opacity: n[5] });
    }
    return view;
  }

  function start(list) {
    const maps = list.filter((m) => m.zooms !== undefined);
    const unavailable = list.filter((m) => m.zooms === undefined);
    const view = L.map('map', { minZoom: 0, maxZoom: MAX_ZOOM, worldCopyJump: false });
    view.createPane('compare').style.zIndex = 250;  // above the tiles, below the outlines
    const entries = new Map();  // map index -> {m, layer, over, bounds, lo, hi}
    const base = {};
    for (const m of maps) {
      const [lo, hi] = zoomlimits(m);
      const bounds = mapbounds(m);
      const options = {
        tileSize: TILE, minZoom: Math.max(0, lo - ZOOM_OUT), maxZoom: Math.max(MAX_ZOOM, hi),
        minNativeZoom: lo, maxNativeZoom: hi, noWrap: true
      };
      if (bounds) options.bounds = bounds;
      const url = '/maps/' + m.index + '/{z}/{x}/{y}';
      const layer = L.tileLayer(url, Object.assign({ attribution: esc(m.provider) }, options));
      const over = L.tileLayer(url, Object.assign({ pane: 'compare', opacity: 0.5 }, options));
      layer.mapIndex = m.index;
      entries.set(m.index, { m, layer, over, bounds, lo, hi });
      base[esc(m.index + ': ' + m.name)] = layer;
    }
    const outlines = L.layerGroup();
    const layers = maps.map((m) => entries.get(m.index).layer);
    const overlays = maps.map((m) => entries.get(m.index).over);
    let active = maps.length ? maps[0].index : null;
    let over = null;  // the index of the map drawn over the active one
    let applying = false;

    const panel = document.getElementById('panel');
    const note = L.DomUtil.create('div', 'mv-note', view.getContainer());
    note.id = 'note';
    L.DomEvent.disableClickPropagation(note);

    // Zoom level and a button that fits the view to the map.
    const tools = L.control({ position: 'topleft' });
    let zoomtext = null;
    tools.onAdd = () => {
      const box = L.DomUtil.create('div', 'leaflet-bar mv-tools');
      zoomtext = L.DomUtil.create('div', 'mv-zoom', box);
      zoomtext.id = 'zoomlevel';
      const fit = L.DomUtil.create('a', 'mv-fit', box);
      fit.id = 'fit';
      fit.href = '#';
      fit.title = 'Fit the view to the map';
      fit.textContent = 'Fit map';
      L.DomEvent.on(fit, 'click', (e) => {
        L.DomEvent.preventDefault(e);
        fittomap();
      });
      L.DomEvent.disableClickPropagation(box);
      return box;
    };

    // Compare: another map over the active one, with its opacity.
    const compare = L.control({ position: 'bottomleft' });
    let overselect = null, opacity = null;
    compare.onAdd = () => {
      const box = L.DomUtil.create('div', 'mv-compare leaflet-bar');
      let h = '<label>Over it: <select id="over"><option value="">none</option>';
      for (const m of maps) h += '<option value="' + m.index + '">' + esc(m.index + ': ' + m.name) + '</option>';
      h += '</select></label> <label>opacity <input id="opacity" type="range" min="0" max="100" ' +
           'value="50"></label>';
      box.innerHTML = h;
      overselect = box.querySelector('#over');
      opacity = box.querySelector('#opacity');
      L.DomEvent.on(overselect, 'change', () => {
        setover(overselect.value === '' ? null : Number(overselect.value));
        writehash();
      });
      L.DomEvent.on(opacity, 'input', () => {
        if (over !== null) entries.get(over).over.setOpacity(opacity.value / 100);
        writehash();
      });
      L.DomEvent.disableClickPropagation(box);
      L.DomEvent.disableScrollPropagation(box);
      return box;
    };

    // Jumps with no animation (which waits for animation frames a hidden page may not get).
    function fittomap() {
      const e = entries.get(active);
      if (e && e.bounds) view.fitBounds(e.bounds, { animate: false });
      else view.setView([0, 0], e ? e.lo : 0, { animate: false });
    }

    function drawoutlines() {
      outlines.clearLayers();
      if (active === null) return;
      const m = entries.get(active).m;
      const z = nativezoom(m, view.getZoom());
      for (const r of m.ranges) {
        if (r.zoom !== z || r.north === null || r.west === null) continue;
        L.rectangle(rangebounds(r), { color: '#e0f', weight: 2, fill: false, interactive: false })
          .addTo(outlines);
      }
    }

    function shownote() {
      const z = view.getZoom();
      if (zoomtext) zoomtext.textContent = 'zoom ' + z;
      let text = active === null ? '' : levelnote(entries.get(active).m, z);
      if (over !== null) {
        const o = levelnote(entries.get(over).m, z);
        if (o) text += (text ? ' ' : '') + 'Over it, map ' + over + ': ' + o;
      }
      note.textContent = text;
      note.style.display = text ? 'block' : 'none';
    }

    function setover(i) {
      if (over !== null) view.removeLayer(entries.get(over).over);
      over = i !== null && entries.has(i) ? i : null;
      if (over !== null) {
        const layer = entries.get(over).over;
        layer.setOpacity(opacity ? opacity.value / 100 : 0.5);
        layer.addTo(view);
      }
      if (overselect) overselect.value = over === null ? '' : String(over);
      shownote();
    }

    // The active map changes, the view stays where it is (within the map's zoom limit).
    function show(i) {
      active = i;
      const e = entries.get(i);
      view.setMinZoom(Math.max(0, e.lo - ZOOM_OUT));
      panel.innerHTML = panelhtml(e.m, unavailable);
      drawoutlines();
      shownote();
    }

    function select(i) {
      if (!entries.has(i) || i === active) return;
      view.removeLayer(entries.get(active).layer);
      entries.get(i).layer.addTo(view);
      show(i);
    }

    function writehash() {
      if (applying || active === null) return;
      const z = view.getZoom(), c = view.getCenter();
      const digits = Math.min(7, Math.max(2, Math.ceil(z * 0.3) + 1));
      let h = '#' + z + '/' + c.lat.toFixed(digits) + '/' + c.lng.toFixed(digits) + '/' + active;
      if (over !== null) h += '/' + over + '/' + (opacity ? opacity.value : 50);
      if (view.hasLayer(outlines)) h += '/ranges';
      if (h !== location.hash) history.replaceState(null, '', h);
    }

    // Shows the view an address names; false when it names none.
    function applyhash() {
      const v = parsehash(location.hash);
      if (!v) return false;
      applying = true;
      try {
        if (v.ranges && !view.hasLayer(outlines)) outlines.addTo(view);
        if (!v.ranges && view.hasLayer(outlines)) view.removeLayer(outlines);
        if (v.zoom === undefined) return false;
        select(v.map);
        if (v.opacity !== undefined && opacity) opacity.value = v.opacity;
        setover(v.over === undefined ? null : v.over);
        view.setView([v.lat, v.lon], v.zoom, { animate: false });
      } finally {
        applying = false;
      }
      writehash();
      return true;
    }

    L.control.layers(base, { 'Range outlines': outlines }, { collapsed: false }).addTo(view);
    tools.addTo(view);
    compare.addTo(view);
    view.on('baselayerchange', (e) => {
      show(e.layer.mapIndex);
      writehash();
    });
    view.on('overlayadd overlayremove', writehash);
    view.on('zoomend', () => {
      drawoutlines();
      shownote();
    });
    view.on('moveend', writehash);
    view.on('click', (e) => {
      if (active === null) return;
      const m = entries.get(active).m;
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
    window.addEventListener('hashchange', applyhash);

    if (active !== null) {
      entries.get(active).layer.addTo(view);
      show(active);
    } else {
      panel.innerHTML = unavailable.length ? panelhtml({ index: '-', name: 'no map can be read',
        provider: '', tiles: 0, positions: 0, bytes: 0, size: 0, files: [], zooms: [], ranges: [] },
      unavailable) : '<p>No maps.</p>';
    }
    if (!applyhash()) {
      // Starts on the area of the first map's lowest zoom level.
      const first = maps[0];
      const bounds = first ? mapbounds(first, zoomlimits(first)[0]) : null;
      if (bounds) view.fitBounds(bounds); else view.setView([0, 0], first ? zoomlimits(first)[0] : 0);
    }
    shownote();
    window.mapview = { view, layers, overlays, outlines, maps, show, select, setover, fittomap };
  }

  fetch('/maps.json')
    .then((r) => r.json())
    .then(start)
    .catch((e) => {
      document.getElementById('panel').textContent = 'Cannot read the maps: ' + e;
    });
})();
