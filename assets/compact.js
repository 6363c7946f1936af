
// Launcher frame: the section buttons become a drop-down menu under a sticky header with a toggle
// and the section title, battle-pass levels fold into groups, the document routes add facts to
// some pages, and links other than the complaints link stay put. Shares the phone script's scope.
const kvTop=document.querySelector('main header');
const kvMenu=$('rail');
const kvToggle=document.createElement('button');
kvToggle.id='sections';
kvToggle.type='button';
kvToggle.setAttribute('aria-controls','rail');
const kvTitle=document.createElement('strong');
kvTitle.id='sectionName';
let lastPage='';
// Levels the user closed; kept for the page's life only.
const folds=new Set();

function toggleSections(on){
  kvToggle.textContent=on?'× Закрыть':'☰ Разделы';
  kvToggle.setAttribute('aria-expanded',String(on));
  kvMenu.hidden=!on;
}

function compactPage(){
  if(!d)return;
  // Marked here for the style, which cannot ask what a row holds in every engine we ship.
  const first=s.firstElementChild;
  if(first&&first.classList.contains('row')&&first.querySelector('[data-act=home]'))first.setAttribute('data-kv-home-row','');
  if(page!==lastPage){toggleSections(false);lastPage=page}
  const entry=apps[page];
  kvTitle.textContent=page==='home'?'Персонаж':(entry&&entry[0])||'Госуслуги';
  if(page!=='pass')return;
  const tracksNext=el=>!!el.nextElementSibling&&el.nextElementSibling.classList.contains('tracks');
  for(const heading of s.querySelectorAll(':scope>h2')){
    if(!tracksNext(heading))continue;
    const name=heading.textContent;
    const group=document.createElement('details');
    group.className='level';
    const summary=document.createElement('summary');
    summary.textContent=name;
    group.append(summary);
    heading.replaceWith(group);
    while(tracksNext(group))group.append(group.nextElementSibling);
    group.open=!folds.has(name);
    group.addEventListener('toggle',()=>{
      if(!group.isConnected)return;
      if(group.open)folds.delete(name);else folds.add(name);
    });
  }
}

function addDocs(pageId){
  const route=new Map([['home','stats'],['bank','finance'],['estate','property'],['work','organization']]).get(pageId);
  if(!route)return;
  const section=document.createElement('section');
  s.append(section);
  const keyForm=text=>text.toLowerCase().replace(/[^а-яёa-z0-9]/g,'');
  fetch(route,{cache:'no-store'}).then(answer=>{
    if(!answer.ok)throw new Error('status '+answer.status);
    return answer.text();
  }).then(text=>{
    const doc=new DOMParser().parseFromString(text,'text/html');
    if(!section.isConnected)return;
    const seen=new Set([...s.querySelectorAll('.row span')].map(span=>keyForm(span.textContent)));
    if(pageId==='home')for(const key of ['Ник','Имя персонажа','Уровень','Персонаж'])seen.add(keyForm(key));
    const terms=doc.querySelectorAll('dt');
    if(!terms.length)throw new Error('no facts');
    for(const term of terms){
      const key=term.textContent.trim();
      const next=term.nextElementSibling;
      const value=(next&&next.textContent.trim())||'—';
      if(!key||seen.has(keyForm(key)))continue;
      seen.add(keyForm(key));
      section.insertAdjacentHTML('beforeend',row(key,value));
    }
  }).catch(()=>{section.textContent='Дополнительные сведения временно недоступны.'});
}

kvTop.prepend(kvTitle);
kvTop.prepend(kvToggle);
kvTop.after(kvMenu);
toggleSections(false);
kvToggle.addEventListener('click',event=>{
  event.stopPropagation();
  toggleSections(kvMenu.hidden);
});
document.addEventListener('click',event=>{
  if(!kvMenu.hidden&&event.target!==kvToggle)toggleSections(false);
},true);
document.addEventListener('keydown',event=>{
  if(event.key!=='Escape'||document.querySelector('dialog[open]'))return;
  if(kvMenu.hidden){parent.postMessage('exitWide','*');return}
  toggleSections(false);
  kvToggle.focus();
});
document.addEventListener('click',event=>{
  const link=event.target.closest&&event.target.closest('a');
  if(link&&link.getAttribute('href')!=='./complaints')event.preventDefault();
},true);
new MutationObserver(()=>compactPage()).observe(s,{childList:true});
compactPage();
