// Телефон личного кабинета Каврона RP: главная, персонаж, боевой пропуск, награды за вход, банк,
// имущество, работа, штрафы, рейтинг, новости и помощь. Данные берутся из phone-data.
const $=id=>document.getElementById(id);
const s=$('screen');
const csrf=document.querySelector('meta[name=csrf]').content;
const apps={home:['Главная','⌂'],person:['Обзор','☺'],pass:['Боевой пропуск','★'],bonus:['Награды','✦'],bank:['Банк','₽'],estate:['Имущество','⌂'],work:['Работа','⚒'],fines:['Штрафы','⚖'],rating:['Рейтинг','▲'],help:['Помощь','?']};
const tabs=['home','person','pass','bonus','bank','estate','work','fines','rating','help'];
let d=null;
let page="home";
let ratingBy='level';

const esc=v=>String(v??'').replace(/[&<>"']/g,c=>({'&':'&amp;','<':'&lt;','>':'&gt;','"':'&quot;',"'":'&#39;'}[c]));
const row=(k,v)=>'<div class="row"><span>'+esc(k)+'</span><b>'+esc(v)+'</b></div>';
const btn=(k,label,primary)=>'<button type="button" data-act="'+esc(k)+'"'+(primary?' class="primary"':'')+'>'+esc(label)+'</button>';
const money=n=>Number(n).toLocaleString('ru-RU')+' ₽';

function greet(){
  const h=new Date().getHours();
  return h<6?'Доброй ночи':h<12?'Доброе утро':h<18?'Добрый день':'Добрый вечер';
}

function rail(){
  const keys=tabs.filter(k=>apps[k]);
  $('rail').innerHTML=keys.map(k=>'<button type="button" data-act="'+k+'"'+(k===page?' class="primary"':'')+'>'+apps[k][1]+' '+esc(apps[k][0])+'</button>').join('');
}

function prize(name,open){
  return '<button type="button" data-act="info" data-info="'+esc('Награда: '+name)+'"'+(open?' class="primary"':'')+'>'+esc(name)+'</button>';
}

function bpedit(){
  return '<form class="bpedit" data-form="suggest"><h2>Предложить задание</h2><p>Кураторы сезона предлагают задания, администрация рассматривает их до конца недели.</p>'
    +'<label>Уровень<select name="level">'+d.pass.levels.map(l=>'<option>'+esc(l.name)+'</option>').join('')+'</select></label>'
    +'<label>Ветка<select name="track"><option value="free">Обычная</option><option value="premium">Премиум</option></select></label>'
    +'<label>Задание<input name="task" maxlength="80" required></label>'
    +'<label>Награда<input name="prize" maxlength="40" required></label>'
    +'<button type="submit" class="primary">Отправить</button></form>';
}

function season(){
  const q=d.pass;
  const part=Math.min(100,Math.round(q.xp*100/q.next));
  let h='<div class="season"><b>'+esc(q.title)+'</b><small>до '+esc(q.ends)+' · '+(q.premium?'премиум':'обычный пропуск')+'</small><div class="bar"><i style="width:'+part+'%"></i></div><small>Опыт '+q.xp+' из '+q.next+'</small></div>';
  for(const l of q.levels){
    h+='<h2>'+esc(l.name)+'</h2>';
    for(const t of l.tracks)h+='<div class="tracks"><span>'+(t.done?'✓ ':'')+esc(t.task)+'</span>'+prize(t.free,t.done)+prize(t.premium,t.done&&q.premium)+'</div>';
  }
  if(q.editor)h+=bpedit();
  return h;
}

function day(x){
  const got=d.bonus.claimed.includes(x.day);
  const can=!got&&x.day===d.bonus.today;
  return '<div class="box day'+(got?' got':'')+'"><small>День '+x.day+'</small><b>'+esc(x.reward)+'</b>'
    +(got?'<span>Получено</span>':can?'<button type="button" class="primary" data-act="claim" data-day="'+x.day+'">Забрать</button>':'<span>Позже</span>')+'</div>';
}

function ranking(){
  const list=[...d.rating.top].sort((a,b)=>b[ratingBy]-a[ratingBy]);
  return '<div class="sort">'+btn('sort-level','По уровню',ratingBy==='level')+btn('sort-hours','По часам',ratingBy==='hours')+'</div><ol class="top">'
    +list.map((r,i)=>'<li'+(r.nick===d.nick?' class="me"':'')+'><span>'+(i+1)+'</span><b>'+esc(r.nick)+'</b><small>ур. '+r.level+' · '+r.hours+' ч</small></li>').join('')+'</ol>';
}

function openPage(p){
  page=p;
  if(!d)return;
  rail();
  let h='';
  if(p!=='home')h+='<div class="row nav">'+btn('back','‹ Назад')+'<span>'+esc(apps[p]?apps[p][0]:'Госуслуги')+'</span>'+btn('home','⌂')+'</div>';
  if(p==='person')h+='<div class="hero"><img src="'+esc(d.root)+'skin/'+esc(d.skin)+'.png" alt="Скин '+esc(d.skin)+'"><div><b>'+esc(d.name)+'</b><small>'+esc(d.nick)+' · уровень '+esc(d.level)+'</small><small>'+esc(d.world)+'</small></div></div>'
    +row('Ник',d.nick)+row('Уровень',d.level)+row('Фракция',d.faction)+row('Должность',d.rank)+row('Номер телефона',d.phone)
    +'<footer>'+btn('pass','Боевой пропуск  →',true)+btn('bonus','Награды за вход')+btn('help','Помощь')+'<a href="'+esc(d.root)+'complaints">Жалобы</a></footer>';
  if(p==='home')h+='<div class="box"><b>'+greet()+', '+esc(d.name.split(' ')[0])+'!</b><p>'+esc(d.notice)+'</p>'+btn('bonus','Отметить вход')+btn('news','Новости')+'</div>'
    +'<div class="box services"><b>Госуслуги</b>'+['bank','estate','work','fines'].map(k=>btn(k,apps[k][1]+' '+apps[k][0])).join('')+'</div>';
  if(p==='pass')h+=season();
  if(p==='bonus')h+='<h2>Награды за вход</h2><div class="box"><p>Серия входов: '+d.bonus.streak+' дн. подряд. Заходите каждый день, чтобы не сбросить серию.</p></div><div class="days">'+d.bonus.days.map(day).join('')+'</div>';
  if(p==='bank')h+=row('Банковский счёт',money(d.bank.balance))+row('Наличные',money(d.bank.cash))+row('Карта',d.bank.card)+'<h3>Операции</h3>'
    +d.bank.history.map(o=>'<div class="row op"><span>'+esc(o.date)+' · '+esc(o.text)+'</span><b class="'+(o.sum<0?'minus':'plus')+'">'+(o.sum>0?'+':'')+money(o.sum)+'</b></div>').join('');
  if(p==='estate')h+=d.estate.map(x=>'<div class="box"><small>'+esc(x.kind)+'</small><b>'+esc(x.name)+'</b><p>'+esc(x.info)+'</p>'+'<button type="button" data-act="info" data-info="'+esc(x.more)+'">Подробнее</button></div>').join('');
  if(p==='work')h+=row('Организация',d.work.org)+row('Должность',d.work.rank)+row('Зарплата',money(d.work.salary)+' в час')
    +'<div class="box"><b>Задачи смены</b>'+d.work.tasks.map(t=>'<p>'+(t.done?'✓ ':'○ ')+esc(t.text)+'</p>').join('')+'</div>';
  if(p==='fines')h+=d.fines.length?d.fines.map(f=>row(f.date+' · '+f.text,money(f.sum))).join(''):'<div class="box">Штрафов нет.</div>';
  if(p==='rating')h+='<div class="box"><b>Ваше место: '+d.rating.place+'</b><small>из '+d.rating.total+' игроков сервера '+esc(d.world)+'</small></div>'+ranking();
  if(p==='news')h+=d.news.map(n=>'<div class="box"><small>'+esc(n.date)+'</small><b>'+esc(n.title)+'</b><p>'+esc(n.text)+'</p></div>').join('');
  if(p==='help')h+='<div class="box"><b>Помощь</b><p>Нарушение правил? Подайте жалобу, администрация ответит в течение суток.</p>'
    +'<p><a href="'+esc(d.root)+'complaints">Жалобы на игроков</a></p><p><a href="'+esc(d.root)+'complaints/admin">Жалоба на администрацию</a></p><p><a href="'+esc(d.root)+'complaints?before=40">Более ранние жалобы</a></p><p><a href="https://forum.kavrona.example/">Форум сервера</a></p></div>';
  s.innerHTML=h;
}

function say(text){
  $('sheetText').textContent=text;
  $('sheet').showModal();
}

async function post(body){
  const r=await fetch('phone-data',{method:'POST',headers:{'Content-Type':'application/json','X-CSRF-Token':csrf},body:JSON.stringify(body)});
  const a=await r.json().catch(()=>null);
  if(!r.ok||!a||!a.ok)throw new Error('Кабинет не принял запрос'+(r.ok?'.':' ('+r.status+').'));
  return a;
}

function claim(n,b){
  b.disabled=true;
  post({action:'claim',day:n}).then(()=>{d.bonus.claimed.push(n);openPage(page)}).catch(e=>{b.disabled=false;say(e.message)});
}

document.addEventListener('click',e=>{
  const b=e.target.closest('[data-act]');
  if(!b)return;
  const k=b.dataset.act;
  if(k==='account'){location.href='./';return}
  if(k==='claim')return claim(Number(b.dataset.day),b);
  if(k==='info')return say(b.dataset.info);
  if(k==='close')return $('sheet').close();
  if(k.startsWith('sort-')){ratingBy=k.slice(5);return openPage('rating')}
  openPage(k==='bal'?'bank':k==='back'?'home':k);
});

document.addEventListener('submit',e=>{
  const f=e.target;
  if(f.dataset.form!=='suggest')return;
  e.preventDefault();
  post({action:'suggest',...Object.fromEntries(new FormData(f))}).then(()=>{f.reset();say('Предложение отправлено кураторам сезона.')}).catch(x=>say(x.message));
});

async function refresh(){
  const r=await fetch('phone-data',{cache:'no-store'});
  if(!r.ok)throw new Error(r.status===401?'Сессия кабинета закончилась. Войдите снова.':'Не удалось загрузить данные кабинета ('+r.status+').');
  d=await r.json();
  $('bal').textContent=money(d.bank.balance);
  openPage(page);
}

refresh().catch(e=>{s.innerHTML='<div class="box err">'+esc(e.message)+'</div>'});
