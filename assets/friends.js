// The friends app: a list of players kept in this computer's local storage, shared by both
// worlds' frames, with who is in game taken from the page server's online answer.
// Everything shown is built with createElement and textContent: stored text and the online
// answer never reach the document as markup.
(function () {
  'use strict';

  var KEY = 'kv.local.friends.v1';
  var NICK = /^[A-Za-z0-9_]{3,24}$/;
  var REFRESH_MS = 35000;
  var TEXT = {
    add: '＋ Добавить друга',
    close: 'Закрыть',
    readFailed: 'Не удалось прочитать список. Проверь доступ к локальному хранилищу.',
    saveFailed: 'Не удалось сохранить список на этом ПК.',
    badNick: 'Ник должен содержать от 3 до 24 латинских букв, цифр или знаков _.',
    repeated: 'Этот ник уже добавлен в этом мире.'
  };

  var data = [];
  var only = false;
  var lists = [null, null];
  var checking = true;
  var worlds = ['Тальмар', 'Ирвена'];

  var addButton = document.getElementById('add');
  var form = document.getElementById('form');
  var nickInput = document.getElementById('nick');
  var worldSelect = document.getElementById('world');
  var allButton = document.getElementById('all');
  var liveButton = document.getElementById('live');
  var search = document.getElementById('q');
  var msg = document.getElementById('msg');
  var list = document.getElementById('list');
  var info = document.getElementById('info');

  function say(text) {
    msg.textContent = text;
  }

  function element(tag, text) {
    var node = document.createElement(tag);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function button(text) {
    var node = element('button', text);
    node.type = 'button';
    return node;
  }

  function valid(record) {
    return record !== null && typeof record === 'object' && !Array.isArray(record) &&
        typeof record.nick === 'string' && NICK.test(record.nick) &&
        (record.world === 0 || record.world === 1);
  }

  function read() {
    var parsed;
    try {
      var text = window.localStorage.getItem(KEY);
      parsed = JSON.parse(text === null || text === '' ? '[]' : text);
    } catch (error) {
      parsed = undefined;
    }
    if (!Array.isArray(parsed) || !parsed.every(valid)) {
      say(TEXT.readFailed);
      return false;
    }
    data = parsed;
    return true;
  }

  function save(friends) {
    try {
      window.localStorage.setItem(KEY, JSON.stringify(friends));
    } catch (error) {
      say(TEXT.saveFailed);
      return false;
    }
    data = friends;
    say('');
    draw();
    return true;
  }

  function live(record) {
    var names = lists[record.world];
    return Array.isArray(names) && names.indexOf(record.nick.toLowerCase()) !== -1;
  }

  function initials(nick) {
    var letters = nick.split('_')
        .filter(function (piece) { return piece !== ''; })
        .map(function (piece) { return piece.charAt(0); })
        .join('')
        .slice(0, 2)
        .toUpperCase();
    return letters === '' ? '•' : letters;
  }

  function statusText(record, inGame) {
    if (inGame) return 'В игре';
    if (Array.isArray(lists[record.world])) return 'Нет в списке игроков';
    return checking ? 'Проверяем…' : 'Статус неизвестен';
  }

  function join(world) {
    window.parent.postMessage('kvjoin' + (world + 1), '*');
  }

  // The focus goes to the row that takes the removed one's place (or the last row, or the add
  // toggle when none is left), never to the top of the frame with the removed button.
  function remove(record, article) {
    if (!window.confirm('Убрать ' + record.nick + ' из списка?')) return;
    if (!read()) return;
    var place = Array.prototype.indexOf.call(list.children, article);
    var saved = save(data.filter(function (other) {
      return !(other.nick === record.nick && other.world === record.world);
    }));
    if (!saved) return;
    var rows = list.getElementsByTagName('article');
    var next = rows[Math.min(place, rows.length - 1)];
    (next ? next.lastElementChild : addButton).focus();
  }

  function row(record) {
    var inGame = live(record);
    var article = element('article');
    article.appendChild(element('i', initials(record.nick)));
    var block = element('div');
    block.appendChild(element('b', record.nick));
    var status = element('small', statusText(record, inGame) + ' · ' + worlds[record.world]);
    if (inGame) status.className = 'on';
    block.appendChild(status);
    article.appendChild(block);
    if (inGame) {
      var play = button('Войти на сервер');
      play.className = 'play';
      play.addEventListener('click', function () { join(record.world); });
      article.appendChild(play);
    }
    var drop = button('Удалить');
    drop.setAttribute('aria-label', 'Удалить ' + record.nick);
    drop.addEventListener('click', function () { remove(record, article); });
    article.appendChild(drop);
    return article;
  }

  function emptyState(q) {
    var paragraph = element('p');
    paragraph.id = 'empty';
    if (data.length === 0) {
      paragraph.appendChild(element('b', 'Добавь первого друга'));
      paragraph.appendChild(element('small', 'Укажи ник персонажа и выбери его мир.'));
    } else {
      paragraph.appendChild(element('b', q !== '' ? 'Совпадений нет' : 'Нет подтверждённых игроков онлайн'));
    }
    return paragraph;
  }

  function draw() {
    list.replaceChildren();
    allButton.textContent = 'Все ' + data.length;
    liveButton.textContent = 'В игре ' + data.filter(live).length;
    allButton.setAttribute('aria-pressed', only ? 'false' : 'true');
    liveButton.setAttribute('aria-pressed', only ? 'true' : 'false');

    var q = search.value.trim().toLowerCase();
    var shown = data.filter(function (record) {
      return record.nick.toLowerCase().indexOf(q) !== -1 && (!only || live(record));
    });
    // Array.prototype.sort is stable, so equal nicks keep their list order.
    shown.sort(function (a, b) {
      return (live(b) ? 1 : 0) - (live(a) ? 1 : 0) || a.nick.localeCompare(b.nick);
    });
    shown.forEach(function (record) { list.appendChild(row(record)); });
    if (shown.length === 0) list.appendChild(emptyState(q));
  }

  function listed(answer, index) {
    return Array.isArray(answer) && Array.isArray(answer[index]) ? answer[index] : null;
  }

  function finishRefresh() {
    try {
      checking = false;
      draw();
      var missing = worlds.filter(function (name, index) { return lists[index] === null; });
      info.textContent = missing.length > 0 ?
          'Список игроков недоступен · ' + missing.join(', ') :
          'Списки игроков обновлены в ' +
              new Date().toLocaleTimeString('ru-RU', {hour: '2-digit', minute: '2-digit', second: '2-digit'});
    } finally {
      window.setTimeout(refresh, REFRESH_MS);
    }
  }

  function refresh() {
    fetch('online', {method: 'GET', cache: 'no-store'})
        .then(function (response) {
          if (!response.ok) throw new Error('online ' + response.status);
          return response.json();
        })
        .then(function (answer) {
          lists = [listed(answer, 0), listed(answer, 1)];
        }, function () {
          lists = [null, null];
        })
        .then(finishRefresh);
  }

  function toggleForm() {
    form.hidden = !form.hidden;
    if (form.hidden) {
      addButton.textContent = TEXT.add;
      addButton.focus();
    } else {
      addButton.textContent = TEXT.close;
      nickInput.focus();
    }
  }

  function submit(event) {
    event.preventDefault();
    var nick = nickInput.value.trim();
    var world = worldSelect.selectedIndex === 1 ? 1 : 0;
    if (!NICK.test(nick)) {
      say(TEXT.badNick);
      return;
    }
    if (!read()) return;
    var lower = nick.toLowerCase();
    var repeated = data.some(function (record) {
      return record.world === world && record.nick.toLowerCase() === lower;
    });
    if (repeated) {
      say(TEXT.repeated);
      return;
    }
    only = false;
    search.value = '';
    if (save(data.concat([{nick: nick, world: world}]))) {
      nickInput.value = '';
      toggleForm();
    }
  }

  addButton.addEventListener('click', toggleForm);
  document.addEventListener('keydown', function (event) {
    if (event.key === 'Escape' && !form.hidden) toggleForm();
  });
  form.addEventListener('submit', submit);
  search.addEventListener('input', draw);
  allButton.addEventListener('click', function () { only = false; draw(); });
  liveButton.addEventListener('click', function () { only = true; draw(); });

  read();
  draw();
  refresh();
})();
