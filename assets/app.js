// A plain working page over the bridge messages: the server address, sign-in, the
// attached folders with their modes, and a status line.
(function () {
  'use strict';
  var nextId = 1;
  var waiting = {};
  var statusLine = document.getElementById('status');

  function status(text) { statusLine.textContent = text; }

  function call(message) {
    var id = nextId++;
    message.id = id;
    return new Promise(function (resolve) {
      waiting[id] = resolve;
      window.quorHostPost(JSON.stringify(message));
    });
  }

  function showFolders(ids) {
    var list = document.getElementById('folder-list');
    list.textContent = '';
    if (!ids.length) {
      var none = document.createElement('li');
      none.className = 'muted';
      none.textContent = '연결한 폴더가 없습니다.';
      list.append(none);
      return;
    }
    ids.forEach(function (id) {
      var li = document.createElement('li');
      li.textContent = id;
      list.append(li);
    });
  }

  window.addEventListener('message', function (ev) {
    if (ev.source !== window) return;
    var m = ev.data;
    if (!m || typeof m.type !== 'string') return;
    if (m.type === 'response' && waiting[m.id]) {
      var done = waiting[m.id];
      delete waiting[m.id];
      done(m);
    } else if (m.type === 'folders') {
      showFolders(m.open || []);
    } else if (m.type === 'session-ended') {
      status(m.message || '로그인이 끝났습니다. 다시 로그인하십시오.');
    }
  });

  document.getElementById('login-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    status('로그인하는 중…');
    call({
      type: 'request', method: 'POST', path: '/api/login',
      body: {
        login_id: document.getElementById('login-id').value,
        password: document.getElementById('password').value,
        remember: document.getElementById('remember').checked
      }
    }).then(function (r) {
      if (r.error) status('로그인하지 못했습니다: ' + r.error);
      else if (r.status >= 200 && r.status < 300) { status('로그인했습니다.'); document.getElementById('password').value = ''; }
      else status('로그인하지 못했습니다(응답 코드 ' + r.status + ').');
    });
  });

  document.getElementById('attach').addEventListener('click', function () {
    window.quorHostPost(JSON.stringify({ type: 'place-menu', open: true, current: '' }));
  });
  document.getElementById('settings').addEventListener('click', function () {
    window.quorHostPost(JSON.stringify({ type: 'settings' }));
  });

  call({ type: 'server' }).then(function (r) {
    var s = r.server || '';
    document.getElementById('server').textContent = s || '서버 주소 없음';
    window.quorServer = s;
    status(s ? '서버: ' + s : '서버 주소가 없습니다. 설정에서 입력하십시오.');
  });
})();
