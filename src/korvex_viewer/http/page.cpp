// The page text. Frame requests carry the time so no cache answers them; a
// failed fetch or unreadable answer leaves the bar and the HUD as they were.
// A frame is loaded into an image of its own and takes the shown image's
// place only once it has decoded, so an answer that fails, comes late or is
// cut short never blanks the picture. One frame request is out at a time and
// the next starts after it ends, a refresh period after the last one started:
// a request made while another waits would cancel it, and on a busy machine
// every request then ends cancelled. One that gets no answer is given up
// after 5 s, so a lost request cannot stop the refresh, and the next waits a
// full period so that the given-up one has gone first.
#include "korvex_viewer/http/page.hpp"

namespace korvex_viewer::http {

namespace {

constexpr std::string_view kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>korvex viewer</title>
<style>
body{background:#111;color:#ccc;font:14px system-ui,sans-serif;text-align:center;margin:8px}
#hud{color:#9c9;font-variant-numeric:tabular-nums;margin:6px 0}
#f{max-width:100vw;max-height:82vh;image-rendering:pixelated;background:#000}
button{background:#222;color:#ccc;border:1px solid #444;border-radius:4px;padding:3px 10px;margin:2px;cursor:pointer}
button.sel{font-weight:bold;border-color:#888;background:#333}
</style></head><body>
<div id="bar"></div>
<div id="ctl"><button title="end the current episode and advance (n)" onclick="fetch('/skip')">end episode ▸</button></div>
<div id="hud"></div>
<img id="f" alt="waiting for frames…">
<script>
const bar=document.getElementById('bar'),hud=document.getElementById('hud');let f=document.getElementById('f');
function frame(){const t=Date.now(),img=new Image();let over=false;
const next=wait=>{if(over)return;over=true;clearTimeout(stuck);setTimeout(frame,wait);};
const stuck=setTimeout(()=>{next(1000/15);img.src='';},5000);
const ended=()=>next(Math.max(0,t+1000/15-Date.now()));
img.id='f';img.alt=f.alt;img.src='/frame?t='+t;
img.decode().then(()=>{if(!over){f.replaceWith(img);f=img;}ended();},ended);}
frame();
function sources(){fetch('/sources.json').then(r=>r.json()).then(d=>{
bar.innerHTML='';(d.sources||[]).forEach((s,i)=>{const b=document.createElement('button');
b.textContent=s;if(i===d.selected)b.className='sel';
b.onclick=()=>fetch('/select?i='+i).then(sources,sources);bar.appendChild(b);});}).catch(()=>{});}
sources();setInterval(sources,2000);
const n=v=>(typeof v==='number'&&isFinite(v))?v:0;
const two=v=>String(v).padStart(2,'0');
function el(x){const s=Math.max(0,Math.floor(n(x)));const m=Math.floor(s/60);
return m>=60?Math.floor(m/60)+':'+two(m%60)+':'+two(s%60):m+':'+two(s%60);}
const ms=v=>(v<10?v.toFixed(1):Math.round(v))+'ms';
function show(h){const p=[];const eps=n(h.episodes);
if(eps>0)p.push('ep '+n(h.episode)+'/'+eps);p.push('step '+n(h.step));p.push(el(h.elapsed_s));
if(n(h.seed)>=0)p.push('seed '+n(h.seed));
p.push('model '+ms(n(h.model_ms)));p.push('env '+ms(n(h.env_ms)));
if(n(h.sps))p.push(n(h.sps).toFixed(1)+' sps');if(n(h.fps))p.push(Math.round(n(h.fps))+' fps');
if(n(h.chunk_len)>1)p.push('chunk '+n(h.chunk_pos)+'/'+n(h.chunk_len));
if(n(h.width)>0)p.push(n(h.width)+'×'+n(h.height));
p.push('R '+n(h.reward).toFixed(2));if(h.outcome)p.push(h.outcome);
hud.textContent=p.join('   ·   ');}
setInterval(()=>{fetch('/hud.json').then(r=>r.json()).then(show).catch(()=>{});},250);
</script></body></html>
)HTML";

}  // namespace

std::string_view page_html() { return kPage; }

}  // namespace korvex_viewer::http
