// The settings and update windows' script: shows what the application pushes through
// window.quorShow and sends the buttons' messages over the web view's channel.
(function () {
  'use strict';
  var page = document.body.dataset.page;

  function send(message) {
    if (window.ipc && typeof window.ipc.postMessage === 'function') {
      window.ipc.postMessage(JSON.stringify(message));
    }
  }
  function byId(id) {
    return document.getElementById(id);
  }
  function text(value) {
    return value === undefined || value === null ? '' : String(value);
  }
  function list(value) {
    return Array.isArray(value) ? value : [];
  }

  function showUpdate(data) {
    byId('head').textContent = text(data.head);
    var changes = byId('changes');
    changes.textContent = '';
    list(data.changes).forEach(function (item) {
      var li = document.createElement('li');
      li.textContent = text(item);
      changes.appendChild(li);
    });
    byId('note').textContent = text(data.note);
    ['now', 'page', 'history', 'later'].forEach(function (id) {
      byId(id).textContent = text(data[id]);
    });
    byId('actions').hidden = false;
  }

  function showSettings(data) {
    byId('server').value = text(data.server);
    byId('insecure').checked = data.insecure === true;
    var mode = byId('mode');
    mode.value = text(data.mode) || 'auto';
    if (!mode.value) mode.value = 'auto';
    byId('reopen').checked = data.reopen !== false;
    byId('editor').value = list(data.editor).map(text).join('\n');
    byId('mode-warn').textContent = text(data.auto_warning);
    var error = byId('error');
    if (data.error !== undefined && data.error !== null && text(data.error) !== '') {
      error.textContent = text(data.error);
      error.hidden = false;
    } else {
      error.textContent = '';
      error.hidden = true;
    }
  }

  window.quorShow = function (data) {
    data = data && typeof data === 'object' ? data : {};
    if (page === 'update') showUpdate(data);
    else if (page === 'settings') showSettings(data);
  };

  if (page === 'settings') {
    byId('cancel').addEventListener('click', function () {
      send({ close: true });
    });
    byId('save').addEventListener('click', function () {
      send({
        save: {
          server: byId('server').value.trim(),
          insecure: byId('insecure').checked,
          mode: byId('mode').value,
          editor: byId('editor').value.split('\n').map(function (line) {
            return line.trim();
          }).filter(function (line) {
            return line !== '';
          }),
          reopen: byId('reopen').checked
        }
      });
    });
  } else if (page === 'update') {
    [['now', 'now'], ['page', 'page'], ['history', 'changes'], ['later', 'later']].forEach(function (pair) {
      byId(pair[0]).addEventListener('click', function () {
        send({ do: pair[1] });
      });
    });
  }

  send({ ready: page });
})();
