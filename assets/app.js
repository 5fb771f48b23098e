// A plain working page over the bridge messages: the server address, sign-in and the
// signed-in account, the attached folders with their modes, and a status line.
(function () {
  'use strict';
  var nextId = 1;
  var waiting = {};
  var statusLine = document.getElementById('status');
  var modes = [
    ['read_only', '읽기 전용'],
    ['ask', '실행 전 승인'],
    ['allowlist', '허용 목록 자동 실행'],
    ['auto', '전체 자동 실행']
  ];
  var states = { connecting: '여는 중', attached: '연결됨', stopped: '연결 해제됨' };

  function status(text) { statusLine.textContent = text; }
  function send(message) { window.quorHostPost(JSON.stringify(message)); }

  function call(message) {
    var id = nextId++;
    message.id = id;
    return new Promise(function (resolve) {
      waiting[id] = resolve;
      send(message);
    });
  }

  function request(method, path, body) {
    var m = { type: 'request', method: method, path: path };
    if (body !== undefined) m.body = body;
    return call(m);
  }

  // The words of an answer's text; a page of markup (a proxy's or server's error page)
  // gives its visible text, never the markup itself.
  function words(text) {
    var t = text.trim();
    if (t.charAt(0) === '<') {
      var doc = new DOMParser().parseFromString(t, 'text/html');
      doc.querySelectorAll('script, style, template, noscript').forEach(function (e) { e.remove(); });
      var parts = [];
      if (doc.body) {
        // Each piece of text on its own: a heading and the line below it stay two words.
        var walk = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
        while (walk.nextNode()) parts.push(walk.currentNode.nodeValue);
      }
      t = parts.join(' ').trim() || doc.title || '';
    }
    return t.replace(/\s+/g, ' ').trim();
  }

  // What went wrong with an answer, in the words the application or the server chose.
  function reason(r) {
    if (r.error) return r.error;
    var said = '';
    try {
      var b = JSON.parse(r.text || '');
      if (b && typeof b.error === 'string') said = b.error;
      else if (b && typeof b.detail === 'string') said = b.detail;
      else if (b && b.detail && typeof b.detail.message === 'string') said = b.detail.message;
    } catch (e) { said = ''; }
    if (!said && r.text) {
      var plain = words(r.text);
      if (plain.length <= 200) said = plain;
    }
    return said ? said + ' (응답 코드 ' + r.status + ')' : '응답 코드 ' + r.status;
  }

  function ok(r) { return !r.error && r.status >= 200 && r.status < 300; }

  // ---- the account

  // Until the first answer neither the account nor the sign-in form shows: a saved login
  // may still be on its way back.
  function showAccount(user) {
    var signed = user !== null;
    document.getElementById('account-checking').hidden = true;
    document.getElementById('account').hidden = !signed;
    document.getElementById('login-form').hidden = signed;
    if (signed) document.getElementById('account-name').textContent = user;
  }

  function userName(body) {
    var u = body && body.user;
    if (typeof u === 'string') return u;
    if (u && typeof u === 'object') return String(u.name || u.login_id || u.id || '');
    return '';
  }

  // Asks the server who is signed in; the answer goes back to the caller for its problems.
  // An answer that is no account (a proxy's page, bytes that are not JSON) signs no one
  // in: the page says so instead.
  function refreshAccount() {
    return request('GET', '/api/me').then(function (r) {
      var body = null;
      if (ok(r)) { try { body = JSON.parse(r.text || ''); } catch (e) { body = null; } }
      var readable = body !== null && typeof body === 'object' && !Array.isArray(body);
      if (ok(r) && !readable) {
        showAccount(null);
        showProblem('서버의 답을 계정 정보로 읽지 못했습니다: ' + reason(r));
        return r;
      }
      showAccount(ok(r) ? userName(body) || '(이름 없음)' : null);
      return r;
    });
  }

  document.getElementById('login-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    status('로그인하는 중…');
    request('POST', '/api/login', {
      login_id: document.getElementById('login-id').value,
      password: document.getElementById('password').value,
      remember: document.getElementById('remember').checked
    }).then(function (r) {
      if (!ok(r)) { status('로그인하지 못했습니다: ' + reason(r)); return; }
      status('로그인했습니다.');
      document.getElementById('password').value = '';
      refreshAccount();
    });
  });

  document.getElementById('logout').addEventListener('click', function () {
    status('로그아웃하는 중…');
    request('POST', '/api/logout').then(function (r) {
      if (ok(r) || r.status === 401) { status('로그아웃했습니다.'); showAccount(null); }
      else status('로그아웃하지 못했습니다: ' + reason(r));
    });
  });

  // ---- the attached folders

  function rank(mode) {
    for (var i = 0; i < modes.length; i++) if (modes[i][0] === mode) return i;
    return -1;
  }

  function modeSelect(value) {
    var select = document.createElement('select');
    modes.forEach(function (m) {
      var o = document.createElement('option');
      o.value = m[0];
      o.textContent = m[1];
      select.append(o);
    });
    select.value = value;
    return select;
  }

  function showFolders(items) {
    var list = document.getElementById('folder-list');
    list.textContent = '';
    if (!items.length) {
      var none = document.createElement('li');
      none.className = 'muted';
      none.textContent = '연결한 폴더가 없습니다.';
      list.append(none);
      return;
    }
    items.forEach(function (item) {
      var li = document.createElement('li');
      li.dataset.slot = String(item.slot);
      if (item.runner) li.dataset.runner = item.runner;
      var path = document.createElement('span');
      path.className = 'path';
      path.textContent = item.path;
      var state = document.createElement('span');
      state.className = 'state ' + item.state;
      state.textContent = states[item.state] || item.state;
      li.append(path, state);
      if (item.mode) {
        var select = modeSelect(item.mode);
        select.className = 'folder-mode';
        select.title = '이 폴더의 실행 권한';
        select.addEventListener('change', function () {
          send({ type: 'place-action', menu: 'pm:mode:' + item.slot + ':' + select.value });
          // Only the server can raise a folder's mode: the row keeps its mode until then.
          if (rank(select.value) > rank(item.mode))
            status('실행 권한을 올려 달라고 서버에 요청했습니다. 서버가 허락하면 적용됩니다.');
        });
        li.append(select);
      }
      var close = document.createElement('button');
      close.type = 'button';
      close.className = 'btn btn-sm folder-close';
      close.textContent = '닫기';
      close.addEventListener('click', function () {
        send({ type: 'place-action', menu: 'pm:close:' + item.slot });
      });
      li.append(close);
      list.append(li);
    });
  }

  // The mode that the next folder opens with, kept in the application's settings.
  var defaultMode = document.getElementById('mode');
  var modeInForce = defaultMode.value;
  call({ type: 'default-mode' }).then(function (r) {
    if (r.mode) defaultMode.value = modeInForce = r.mode;
  });
  defaultMode.addEventListener('change', function () {
    call({ type: 'default-mode', mode: defaultMode.value }).then(function (r) {
      if (r.mode) modeInForce = r.mode;
      // A refused change must not look made: the selector shows the mode in force again.
      defaultMode.value = modeInForce;
      if (r.error) status('실행 권한의 기본을 바꾸지 못했습니다: ' + r.error);
      else if (r.mode) status('새 폴더는 이제 이 실행 권한으로 엽니다.');
    });
  });

  document.getElementById('attach').addEventListener('click', function () {
    send({ type: 'place-menu', open: true, current: '' });
  });
  document.getElementById('settings').addEventListener('click', function () {
    send({ type: 'settings' });
  });

  window.addEventListener('message', function (ev) {
    if (ev.source !== window) return;
    var m = ev.data;
    if (!m || typeof m.type !== 'string') return;
    if (m.type === 'response' && waiting[m.id]) {
      var done = waiting[m.id];
      delete waiting[m.id];
      done(m);
    } else if (m.type === 'folders') {
      showFolders(m.items || []);
    } else if (m.type === 'account') {
      refreshAccount();
    } else if (m.type === 'session-ended') {
      showAccount(null);
      status(m.message || '로그인이 끝났습니다. 다시 로그인하십시오.');
    }
  });

  // ---- the server

  function showProblem(text) {
    var problem = document.getElementById('problem');
    problem.textContent = text;
    problem.hidden = false;
    status(text);
  }

  call({ type: 'server' }).then(function (r) {
    var s = r.server || '';
    document.getElementById('server').textContent = s || '서버 주소 없음';
    window.quorServer = s;
    if (r.problem) { showAccount(null); showProblem('서버 설정을 쓸 수 없습니다: ' + r.problem); return; }
    if (!s) { showAccount(null); status('서버 주소가 없습니다. 설정에서 입력하십시오.'); return; }
    status('서버: ' + s);
    refreshAccount().then(function (me) {
      if (me.error) showProblem('서버에 닿지 않습니다: ' + me.error);
      else if (!ok(me) && me.status !== 401) showProblem('서버가 답했습니다: ' + reason(me));
    });
  });
})();
