<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en">
<context>
    <name>kv52</name>
    <message>
        <source>KV52 调试软件 </source>
        <translation>KV52 Configuration Tool </translation>
    </message>
    <message>
        <source>KV52 调试软件</source>
        <translation>KV52 Configuration Tool</translation>
    </message>
    <message>
        <source>通迅口</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>不支持43000</source>
        <translation>43000 is not supported</translation>
    </message>
    <message>
        <source>PC端停止位不支持1.5位</source>
        <translation>The PC side does not support 1.5 stop bits</translation>
    </message>
    <message>
        <source>打开</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>校验</source>
        <translation>Parity</translation>
    </message>
    <message>
        <source>自动查找</source>
        <translation>Search</translation>
    </message>
    <message>
        <source>请先关闭串口</source>
        <translation>Close the port first</translation>
    </message>
    <message>
        <source>站地址</source>
        <translation>Station</translation>
    </message>
    <message>
        <source>需要配置的设备的站地址，广播请用0</source>
        <translation>Station address of the module to configure; 0 reaches every module</translation>
    </message>
    <message>
        <source>通道选择</source>
        <translation>Channel</translation>
    </message>
    <message>
        <source>传感器与模拟量共用通道选择</source>
        <translation>One channel choice for the sensor and the analogue values</translation>
    </message>
    <message>
        <source>复位通信参数</source>
        <translation>Reset comms</translation>
    </message>
    <message>
        <source>在模块上电2秒内发送指令可进行波特率，校验，停止位，站地址复位成9600，8 N 1 1</source>
        <translation>Sent within 2 s after the module powers up, resets baud rate, parity, stop bits and station to 9600, 8 N 1, station 1</translation>
    </message>
    <message>
        <source>重启模块</source>
        <translation>Restart</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Set</translation>
    </message>
    <message>
        <source>读取</source>
        <translation>Read</translation>
    </message>
    <message>
        <source>实时温度(℃)</source>
        <translation>Temperature (℃)</translation>
    </message>
    <message>
        <source>偏移值设置</source>
        <translation>Offset</translation>
    </message>
    <message>
        <source>设置范围为(-12.8~12.7)</source>
        <translation>Range (-12.8~12.7)</translation>
    </message>
    <message>
        <source>传感器类型设置</source>
        <translation>Sensor type</translation>
    </message>
    <message>
        <source>请选择</source>
        <translation>Select</translation>
    </message>
    <message>
        <source>电阻值</source>
        <translation>Resistance</translation>
    </message>
    <message>
        <source>K值设置</source>
        <translation>K value</translation>
    </message>
    <message>
        <source>波特率</source>
        <translation>Baud rate</translation>
    </message>
    <message>
        <source>PC端不支持43000</source>
        <translation>The PC side does not support 43000</translation>
    </message>
    <message>
        <source>随机ID，会重复</source>
        <translation>Random ID, may repeat</translation>
    </message>
    <message>
        <source>B值设置</source>
        <translation>B value</translation>
    </message>
    <message>
        <source>停止位</source>
        <translation>Stop bits</translation>
    </message>
    <message>
        <source>PC端不支持1.5，可使用2.0停止位测试</source>
        <translation>The PC side does not support 1.5; test with 2.0 stop bits</translation>
    </message>
    <message>
        <source>通道使能</source>
        <translation>Channel enable</translation>
    </message>
    <message>
        <source>站地址设置</source>
        <translation>Station address</translation>
    </message>
    <message>
        <source>模块温度</source>
        <translation>Module temperature</translation>
    </message>
    <message>
        <source>LM47Q无此功能</source>
        <translation>The LM47Q lacks this function</translation>
    </message>
    <message>
        <source>本软件不支持43000波特率
</source>
        <translation>This tool does not support 43000 baud
</translation>
    </message>
    <message>
        <source>32通道温度变送模块</source>
        <translation>32-channel temperature module</translation>
    </message>
    <message>
        <source>版权信息</source>
        <translation>Copyright</translation>
    </message>
    <message>
        <source>KV52 温度变送模块调试软件 </source>
        <translation>KV52 temperature module configuration tool </translation>
    </message>
    <message>
        <source>请先选择通道</source>
        <translation>Select a channel first</translation>
    </message>
    <message>
        <source>请先选择类型<byte value="xd"/>
</source>
        <translation>Select a type first<byte value="xd"/>
</translation>
    </message>
    <message>
        <source>请先选择<byte value="xd"/>
</source>
        <translation>Select an entry first<byte value="xd"/>
</translation>
    </message>
    <message>
        <source>) 无效：请输入 </source>
        <translation>) is invalid: enter a number in the range </translation>
    </message>
    <message>
        <source> 之间的数值</source>
        <translation>.</translation>
    </message>
    <message>
        <source>偏移值</source>
        <translation>Offset</translation>
    </message>
    <message>
        <source>K值</source>
        <translation>K value</translation>
    </message>
    <message>
        <source>B值</source>
        <translation>B value</translation>
    </message>
    <message>
        <source>，0 为广播</source>
        <translation> 0 reaches every module.</translation>
    </message>
    <message>
        <source>未发现串口!</source>
        <translation>No serial port found!</translation>
    </message>
    <message>
        <source>警告</source>
        <translation>Warning</translation>
    </message>
    <message>
        <source>串口未打开!</source>
        <translation>The serial port is not open!</translation>
    </message>
    <message>
        <source>复位成功</source>
        <translation>Reset done</translation>
    </message>
    <message>
        <source>发送: <byte value="xd"/>
</source>
        <translation>Sent: <byte value="xd"/>
</translation>
    </message>
    <message>
        <source>接收: <byte value="xd"/>
</source>
        <translation>Received: <byte value="xd"/>
</translation>
    </message>
    <message>
        <source>错误</source>
        <translation>Error</translation>
    </message>
    <message>
        <source>不支持</source>
        <translation>n/a</translation>
    </message>
    <message>
        <source>关闭</source>
        <translation>Off</translation>
    </message>
    <message>
        <source>开启</source>
        <translation>On</translation>
    </message>
    <message>
        <source>开始检测: COM-</source>
        <translation>Checking: COM-</translation>
    </message>
    <message>
        <source>, 波特率 = </source>
        <translation>, baud rate = </translation>
    </message>
    <message>
        <source>完成检测: COM-</source>
        <translation>Checked: COM-</translation>
    </message>
    <message>
        <source>通讯正常</source>
        <translation>answered</translation>
    </message>
    <message>
        <source>通讯超时</source>
        <translation>timed out</translation>
    </message>
    <message>
        <source>收到: <byte value="xd"/>
    </source>
        <translation>Received: <byte value="xd"/>
    </translation>
    </message>
    <message>
        <source>检测完成!</source>
        <translation>Search finished!</translation>
    </message>
    <message>
        <source>关闭</source>
        <comment>port button</comment>
        <translation>Close</translation>
    </message>
    <message>
        <source>全部通道</source>
        <translation>All channels</translation>
    </message>
    <message>
        <source>全部通道 - KV52</source>
        <translation>All channels - KV52</translation>
    </message>
    <message>
        <source>读取全部</source>
        <translation>Read all</translation>
    </message>
    <message>
        <source>写入修改</source>
        <translation>Write changes</translation>
    </message>
    <message>
        <source>间隔</source>
        <translation>Interval</translation>
    </message>
    <message>
        <source>监视间隔(秒)</source>
        <translation>Watch interval (s)</translation>
    </message>
    <message>
        <source>尽快</source>
        <translation>Fastest</translation>
    </message>
    <message>
        <source>线路允许的最快速度</source>
        <translation>As fast as the line allows</translation>
    </message>
    <message>
        <source>开始监视</source>
        <translation>Start watching</translation>
    </message>
    <message>
        <source>停止监视</source>
        <translation>Stop watching</translation>
    </message>
    <message>
        <source>记录到文件…</source>
        <translation>Log to file…</translation>
    </message>
    <message>
        <source>停止记录</source>
        <translation>Stop logging</translation>
    </message>
    <message>
        <source>模块参数</source>
        <translation>Module values</translation>
    </message>
    <message>
        <source>黄色：已修改  绿色：已确认
橙色：读回不同  红色：写入失败
站地址、波特率、校验、停止位
在模块重启后生效</source>
        <translation>Yellow: changed  Green: confirmed
Orange: reads back different  Red: write failed
Station, baud rate, parity and stop bits
take effect when the module restarts</translation>
    </message>
    <message>
        <source>趋势图通道</source>
        <translation>Trend chart channels</translation>
    </message>
    <message>
        <source>暂停</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>缩放复位</source>
        <translation>Reset zoom</translation>
    </message>
    <message>
        <source>导出PNG…</source>
        <translation>Export PNG…</translation>
    </message>
    <message>
        <source>消息</source>
        <translation>Message</translation>
    </message>
    <message>
        <source>通信状态</source>
        <translation>Line status</translation>
    </message>
    <message>
        <source>未记录</source>
        <translation>Not logging</translation>
    </message>
    <message>
        <source>记录状态</source>
        <translation>Log status</translation>
    </message>
    <message>
        <source>正在监视…</source>
        <translation>Watching…</translation>
    </message>
    <message>
        <source>监视已停止</source>
        <translation>Watching stopped</translation>
    </message>
    <message>
        <source>导出PNG</source>
        <translation>Export PNG</translation>
    </message>
    <message>
        <source>无法保存 </source>
        <translation>Cannot save </translation>
    </message>
    <message>
        <source>继续</source>
        <translation>Resume</translation>
    </message>
    <message>
        <source>站地址 无效：请输入 </source>
        <translation>Station is invalid: enter a number in the range </translation>
    </message>
    <message>
        <source> 之间的数值，0 为广播</source>
        <translation>. 0 reaches every module.</translation>
    </message>
    <message>
        <source>记录已停止</source>
        <translation>Logging stopped</translation>
    </message>
    <message>
        <source>记录已停止：</source>
        <translation>Logging stopped: </translation>
    </message>
    <message>
        <source>。已写入的 </source>
        <translation>. The </translation>
    </message>
    <message>
        <source> 行保持完整。</source>
        <translation> rows written so far are intact.</translation>
    </message>
    <message>
        <source>记录中：%1 行</source>
        <translation>Logging: %1 rows</translation>
    </message>
    <message>
        <source>记录到文件</source>
        <translation>Log to file</translation>
    </message>
    <message>
        <source>记录中：</source>
        <translation>Logging: </translation>
    </message>
    <message>
        <source>记录已停止：%1 行</source>
        <translation>Logging stopped: %1 rows</translation>
    </message>
    <message>
        <source>正在自动查找串口，全部通道窗口暂不发送</source>
        <translation>The port search is running; the all-channels window does not send meanwhile</translation>
    </message>
    <message>
        <source>主窗口正在接收应答，请稍后再试</source>
        <translation>The main window is waiting for a reply; try again in a moment</translation>
    </message>
    <message>
        <source>已修改，未写入</source>
        <translation>Changed, not written yet</translation>
    </message>
    <message>
        <source>已写入并读回确认</source>
        <translation>Written and confirmed by a read-back</translation>
    </message>
    <message>
        <source>模块</source>
        <translation>Module</translation>
    </message>
    <message>
        <source>时间</source>
        <translation>Time</translation>
    </message>
    <message>
        <source>温度(℃)</source>
        <translation>Temperature (℃)</translation>
    </message>
    <message>
        <source>温度趋势图</source>
        <translation>Temperature trend</translation>
    </message>
    <message>
        <source>无法写入记录文件 </source>
        <translation>Cannot write the log file </translation>
    </message>
    <message>
        <source>：</source>
        <translation>: </translation>
    </message>
    <message>
        <source>记录文件 </source>
        <translation>The log file </translation>
    </message>
    <message>
        <source> 已被删除</source>
        <translation> has been deleted</translation>
    </message>
    <message>
        <source>无法打开记录文件 </source>
        <translation>Cannot open the log file </translation>
    </message>
    <message>
        <source> 无效：请输入 </source>
        <translation> is invalid: enter a number in the range </translation>
    </message>
    <message>
        <source> 无效：请从 </source>
        <translation> is invalid: choose one of </translation>
    </message>
    <message>
        <source> 中选择</source>
        <translation>.</translation>
    </message>
    <message>
        <source> 只能读取</source>
        <translation> is read only</translation>
    </message>
    <message>
        <source>站地址、波特率、校验和停止位在模块重启后生效</source>
        <translation>station, baud rate, parity and stop bits take effect when the module restarts</translation>
    </message>
    <message>
        <source>无应答</source>
        <translation>no reply</translation>
    </message>
    <message>
        <source>异常应答 </source>
        <translation>exception reply </translation>
    </message>
    <message>
        <source>错误应答 (</source>
        <translation>bad reply (</translation>
    </message>
    <message>
        <source>串口错误 (</source>
        <translation>port error (</translation>
    </message>
    <message>
        <source>串口忙</source>
        <translation>The port is busy</translation>
    </message>
    <message>
        <source>正在执行上一操作，请稍候</source>
        <translation>The previous operation is still running, please wait</translation>
    </message>
    <message>
        <source>读取完成</source>
        <translation>Read done</translation>
    </message>
    <message>
        <source>读取失败: </source>
        <translation>Read failed: </translation>
    </message>
    <message>
        <source> 个请求)</source>
        <translation> requests)</translation>
    </message>
    <message>
        <source>正在读取全部…</source>
        <translation>Reading all…</translation>
    </message>
    <message>
        <source>没有修改的值</source>
        <translation>No value has been changed</translation>
    </message>
    <message>
        <source>写入失败: </source>
        <translation>Write failed: </translation>
    </message>
    <message>
        <source>已确认</source>
        <translation>Confirmed</translation>
    </message>
    <message>
        <source>读回值与写入值不同</source>
        <translation>The value read back differs from the one written</translation>
    </message>
    <message>
        <source>已写入，读回失败: </source>
        <translation>Written, read-back failed: </translation>
    </message>
    <message>
        <source>写入完成，有 </source>
        <translation>Write done, </translation>
    </message>
    <message>
        <source> 处失败或不同，见表中标记</source>
        <translation> failed or differ, see the marked cells</translation>
    </message>
    <message>
        <source>写入完成，读回一致</source>
        <translation>Write done, read back the same</translation>
    </message>
    <message>
        <source>；</source>
        <translation>; </translation>
    </message>
    <message>
        <source>正在写入 </source>
        <translation>Writing </translation>
    </message>
    <message>
        <source> 个值（</source>
        <translation> values (</translation>
    </message>
    <message>
        <source> 帧）…</source>
        <translation> frames)…</translation>
    </message>
    <message>
        <source>监视: </source>
        <translation>Watching: </translation>
    </message>
    <message>
        <source>发送 </source>
        <translation>Sent </translation>
    </message>
    <message>
        <source>  应答 </source>
        <translation>  replies </translation>
    </message>
    <message>
        <source>  无应答 </source>
        <translation>  no reply </translation>
    </message>
    <message>
        <source>  错误应答 </source>
        <translation>  bad replies </translation>
    </message>
    <message>
        <source>  异常 </source>
        <translation>  exceptions </translation>
    </message>
    <message>
        <source>  端口错误 </source>
        <translation>  port errors </translation>
    </message>
    <message>
        <source>  速率 </source>
        <translation>  rate </translation>
    </message>
    <message>
        <source> 次/秒</source>
        <translation> per s</translation>
    </message>
    <message>
        <source>传感器类型</source>
        <translation>Sensor type</translation>
    </message>
    <message>
        <source>模块温度(℃)</source>
        <translation>Module temperature (℃)</translation>
    </message>
    <message>
        <source>保存配置…</source>
        <translation>Save profile…</translation>
    </message>
    <message>
        <source>载入配置…</source>
        <translation>Load profile…</translation>
    </message>
    <message>
        <source>保存配置</source>
        <translation>Save profile</translation>
    </message>
    <message>
        <source>载入配置</source>
        <translation>Load profile</translation>
    </message>
    <message>
        <source>请先读取全部</source>
        <translation>Read all first</translation>
    </message>
    <message>
        <source>保存配置失败: </source>
        <translation>Saving the profile failed: </translation>
    </message>
    <message>
        <source>配置已保存: </source>
        <translation>Profile saved: </translation>
    </message>
    <message>
        <source>载入配置失败: </source>
        <translation>Loading the profile failed: </translation>
    </message>
    <message>
        <source>已载入配置: %1 个值与模块不同，按“写入修改”写入</source>
        <translation>Profile loaded: %1 values differ from the module; press &quot;Write changes&quot; to write them</translation>
    </message>
    <message>
        <source>总线 - KV52</source>
        <translation>Bus - KV52</translation>
    </message>
    <message>
        <source>站地址从</source>
        <translation>Stations from</translation>
    </message>
    <message>
        <source>起始站地址</source>
        <translation>First station</translation>
    </message>
    <message>
        <source>到</source>
        <translation>to</translation>
    </message>
    <message>
        <source>结束站地址</source>
        <translation>Last station</translation>
    </message>
    <message>
        <source>开始扫描</source>
        <translation>Start scan</translation>
    </message>
    <message>
        <source>停止</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>扫描波特率 %1</source>
        <translation>Scan at %1 bit/s</translation>
    </message>
    <message>
        <source>扫描进度</source>
        <translation>Scan progress</translation>
    </message>
    <message>
        <source>正在询问</source>
        <translation>Asking now</translation>
    </message>
    <message>
        <source>找到的模块</source>
        <translation>Modules found</translation>
    </message>
    <message>
        <source>状态</source>
        <translation>State</translation>
    </message>
    <message>
        <source>在全部通道窗口中打开所选模块</source>
        <translation>Open the selected module in the window of all channels</translation>
    </message>
    <message>
        <source>设为当前</source>
        <translation>Make current</translation>
    </message>
    <message>
        <source>把所选模块的站地址填入主窗口</source>
        <translation>Put the selected module&apos;s station into the main window</translation>
    </message>
    <message>
        <source>导出结果…</source>
        <translation>Export results…</translation>
    </message>
    <message>
        <source>正在停止扫描…</source>
        <translation>Stopping the scan…</translation>
    </message>
    <message>
        <source>正在扫描…</source>
        <translation>Scanning…</translation>
    </message>
    <message>
        <source>%1：地址 0 点名，已找到 %2</source>
        <translation>%1: roll call at address 0, %2 found</translation>
    </message>
    <message>
        <source>%1：正在询问站 %2，已找到 %3，本速率剩余约 %4 秒</source>
        <translation>%1: asking station %2, %3 found, about %4 s left at this rate</translation>
    </message>
    <message>
        <source>冲突</source>
        <translation>Collision</translation>
    </message>
    <message>
        <source>正常</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>站 %1 在 %2 的应答校验失败或互相矛盾：可能有两个模块使用同一地址。</source>
        <translation>The replies of station %1 at %2 fail the CRC or disagree: two modules probably share this address. </translation>
    </message>
    <message>
        <source>请只给其中一个模块上电，再改它的站地址。</source>
        <translation>Switch on only one of them and change its station.</translation>
    </message>
    <message>
        <source>串口出错或已关闭，扫描中止。</source>
        <translation>The port failed or was closed; the scan ended. </translation>
    </message>
    <message>
        <source>扫描已停止。</source>
        <translation>The scan was stopped. </translation>
    </message>
    <message>
        <source>扫描完成。</source>
        <translation>The scan is complete. </translation>
    </message>
    <message>
        <source>找到 %1 个模块，%2 处冲突。</source>
        <translation>Modules found: %1; collisions: %2. </translation>
    </message>
    <message>
        <source>串口已回到 %1。</source>
        <translation>The port is back at %1.</translation>
    </message>
    <message>
        <source>请先在结果中选择一个模块</source>
        <translation>Select a module in the results first</translation>
    </message>
    <message>
        <source>这个地址上有两个模块（冲突），无法单独打开</source>
        <translation>Two modules answer at this address (a collision); neither can be opened alone</translation>
    </message>
    <message>
        <source>扫描正在进行，请先停止</source>
        <translation>A scan is running; stop it first</translation>
    </message>
    <message>
        <source>站 %1 的模块使用 %2，串口现在是 %3。按 %2 重新打开串口？</source>
        <translation>The module at station %1 runs at %2; the port is at %3. Reopen the port at %2?</translation>
    </message>
    <message>
        <source>串口未改变</source>
        <translation>The port was left as it is</translation>
    </message>
    <message>
        <source>无法按 %1 重新打开串口</source>
        <translation>The port could not be reopened at %1</translation>
    </message>
    <message>
        <source>已在全部通道窗口打开站 %1</source>
        <translation>Station %1 opened in the window of all channels</translation>
    </message>
    <message>
        <source>主窗口的站地址已设为 %1</source>
        <translation>The main window&apos;s station is now %1</translation>
    </message>
    <message>
        <source>无法写入文件 %1</source>
        <translation>Cannot write the file %1</translation>
    </message>
    <message>
        <source>结果已导出到 %1</source>
        <translation>Results exported to %1</translation>
    </message>
    <message>
        <source>总线</source>
        <translation>Bus</translation>
    </message>
    <message>
        <source>总线窗口正在扫描，全部通道窗口暂不发送</source>
        <translation>The bus window is scanning; the window of all channels sends nothing meanwhile</translation>
    </message>
    <message>
        <source>正在自动查找串口，总线窗口暂不发送</source>
        <translation>Searching for the port; the bus window sends nothing meanwhile</translation>
    </message>
    <message>
        <source>全部通道窗口正在使用串口，请先停止监视</source>
        <translation>The window of all channels is using the port; stop its polling first</translation>
    </message>
    <message>
        <source>扫描正在进行</source>
        <translation>A scan is running</translation>
    </message>
    <message>
        <source>站地址范围应在 1 ~ 247 之内，起始不大于结束</source>
        <translation>The stations must lie within 1 ~ 247, the first not above the last</translation>
    </message>
    <message>
        <source>请至少选择一个波特率</source>
        <translation>Tick at least one rate</translation>
    </message>
    <message>
        <source>新模块…</source>
        <translation>New module…</translation>
    </message>
    <message>
        <source>给一个新模块设置站地址和通信参数（线路上只能有它一个模块上电）</source>
        <translation>Give a new module its station and line settings (it must be the only module switched on)</translation>
    </message>
    <message>
        <source>设置新模块的步骤</source>
        <translation>Steps of setting up the new module</translation>
    </message>
    <message>
        <source>正在取消…</source>
        <translation>Cancelling…</translation>
    </message>
    <message>
        <source>目标站地址</source>
        <translation>Target station</translation>
    </message>
    <message>
        <source>线路上只能有新模块一个模块上电（其它模块请断电）。将它设为站 %1, %2？</source>
        <translation>Only the new module may be switched on (switch the others off). Set it to station %1, %2?</translation>
    </message>
    <message>
        <source>未写入任何内容</source>
        <translation>Nothing was written</translation>
    </message>
    <message>
        <source>正在点名：查找线路上的模块…</source>
        <translation>Roll call: looking for the modules on the line…</translation>
    </message>
    <message>
        <source>模块在 %1 以站 %2 应答，直接设置</source>
        <translation>A module answers at %1 as station %2; it is set directly</translation>
    </message>
    <message>
        <source>尝试全部设置需要上电 %1 次</source>
        <translation>Trying every setting takes %1 power-ups</translation>
    </message>
    <message>
        <source>请现在给新模块上电：上电后 2 秒内以 %1 发送复位，最多等 %2 秒</source>
        <translation>Switch the new module on now: resets go out at %1 within 2 s of power-up; waiting at most %2 s</translation>
    </message>
    <message>
        <source>模块在 %1 接受了复位：站 %2, %3</source>
        <translation>The module took the reset at %1: station %2, %3</translation>
    </message>
    <message>
        <source>模块在 %1 拒绝复位，以站 %2 应答</source>
        <translation>The module refused the reset at %1 and answers as station %2</translation>
    </message>
    <message>
        <source>这一组设置没有模块接受复位：请给新模块断电，再上电</source>
        <translation>No module took the reset at these settings: switch the new module off and on again</translation>
    </message>
    <message>
        <source>新设置已写入，模块正在以站 %1, %2 重启</source>
        <translation>The new settings are written; the module restarts as station %1, %2</translation>
    </message>
    <message>
        <source>新设置已写入，模块已重启。</source>
        <translation>The new settings were written and the module restarted. </translation>
    </message>
    <message>
        <source>模块已复位为站 %1, %2。</source>
        <translation>The module was reset to station %1, %2. </translation>
    </message>
    <message>
        <source>未写入任何内容。</source>
        <translation>Nothing was written. </translation>
    </message>
    <message>
        <source>模块已设为站 %1, %2</source>
        <translation>The module is now station %1, %2</translation>
    </message>
    <message>
        <source>站 %1 已有模块应答：请选择另一个站地址。</source>
        <translation>A module answers at station %1 already: choose another station. </translation>
    </message>
    <message>
        <source>点名时不止一个模块应答（%1）：只能给新模块上电。</source>
        <translation>More than one module answered the roll call (%1): only the new module may be switched on. </translation>
    </message>
    <message>
        <source>%1 秒内没有模块出现。</source>
        <translation>No module appeared within %1 s. </translation>
    </message>
    <message>
        <source>模块已上电，但没有接受复位，也读不到它。</source>
        <translation>A module is on but refused the reset and cannot be read. </translation>
    </message>
    <message>
        <source>模块在新设置下没有应答。</source>
        <translation>The module does not answer at its new settings. </translation>
    </message>
    <message>
        <source>写入失败。</source>
        <translation>A write failed. </translation>
    </message>
    <message>
        <source>串口出错或已关闭，设置中止。</source>
        <translation>The port failed or was closed; the set-up ended. </translation>
    </message>
    <message>
        <source>已取消。</source>
        <translation>Cancelled. </translation>
    </message>
    <message>
        <source>正在设置新模块</source>
        <translation>A new module is being set up</translation>
    </message>
    <message>
        <source>目标站地址应在 1 ~ 247 之内</source>
        <translation>The target station must lie within 1 ~ 247</translation>
    </message>
    <message>
        <source>导出记录…</source>
        <translation>Export record…</translation>
    </message>
    <message>
        <source>导出本窗口设置过的模块：ID、站地址、通信参数、时间</source>
        <translation>Export the modules set up in this window: ID, station, line settings, time</translation>
    </message>
    <message>
        <source>按所选模块自己的站地址和波特率读取它的全部设置，保存为配置文件（与 kv52ctl save 相同）</source>
        <translation>Read every setting of the selected module at its own station and baud rate and save it as a profile file (as kv52ctl save does)</translation>
    </message>
    <message>
        <source>正在停止读取…</source>
        <translation>Stopping the read…</translation>
    </message>
    <message>
        <source>正在读取模块的配置，请先停止</source>
        <translation>A module&apos;s profile is being read; stop it first</translation>
    </message>
    <message>
        <source>正在按 %1 读取站 %2 的全部设置…</source>
        <translation>Reading every setting of station %2 at %1…</translation>
    </message>
    <message>
        <source>读取配置：%1 / %2 次读取</source>
        <translation>Reading the profile: %1 of %2 reads</translation>
    </message>
    <message>
        <source>异常应答 %1</source>
        <translation>exception reply %1</translation>
    </message>
    <message>
        <source>错误应答 (%1)</source>
        <translation>bad reply (%1)</translation>
    </message>
    <message>
        <source>串口错误 (%1)</source>
        <translation>port error (%1)</translation>
    </message>
    <message>
        <source>站 %1 的配置已保存到 %2（%3 个值）。</source>
        <translation>The profile of station %1 was saved to %2 (%3 values). </translation>
    </message>
    <message>
        <source>文件无法表示、未保存的值：%1。</source>
        <translation>Left out, as the file cannot name them: %1. </translation>
    </message>
    <message>
        <source>串口无法切换到 %1，没有读取站 %2。</source>
        <translation>The port cannot be switched to %1; station %2 was not read. </translation>
    </message>
    <message>
        <source>按 %1 读取站 %2 失败：%3。</source>
        <translation>Reading station %2 at %1 failed: %3. </translation>
    </message>
    <message>
        <source>无法保存配置文件：%1。</source>
        <translation>The profile file cannot be saved: %1. </translation>
    </message>
    <message>
        <source>读取配置已停止。</source>
        <translation>Reading the profile was stopped. </translation>
    </message>
    <message>
        <source>串口出错或已关闭，读取配置中止。</source>
        <translation>The port failed or was closed; reading the profile ended. </translation>
    </message>
    <message>
        <source>文件 %1 没有改变。</source>
        <translation>The file %1 was not changed. </translation>
    </message>
    <message>
        <source>总线窗口正在使用串口，全部通道窗口暂不发送</source>
        <translation>The bus window is using the port; the all-channels window sends nothing meanwhile</translation>
    </message>
    <message>
        <source>正在读取模块的配置</source>
        <translation>A module&apos;s profile is being read</translation>
    </message>
    <message>
        <source>这个地址上有两个模块（冲突），无法单独读取</source>
        <translation>Two modules answer at this address (collision); neither can be read alone</translation>
    </message>
    <message>
        <source>请选择保存配置的文件</source>
        <translation>Choose the file to save the profile in</translation>
    </message>
    <message>
        <source>这条线路的波特率由远端决定，只能扫描 %1</source>
        <translation>The far end sets this line's rate: only %1 can be scanned</translation>
    </message>
    <message>
        <source>串口服务器（tcp://）的波特率由服务器决定，无法设置新模块：要按每个波特率呼叫模块再改它的波特率。请用 rfc2217:// 或本地串口</source>
        <translation>A serial server (tcp://) runs the line at the rate set at the server, so a new module cannot be commissioned here: commissioning calls the module at every rate and then changes its rate. Use rfc2217:// or a local port</translation>
    </message>
    <message>
        <source>Modbus TCP 网关（modbus-tcp://）不转发地址 0，也不能改波特率，无法设置新模块。请用 rfc2217:// 或本地串口</source>
        <translation>A Modbus TCP gateway (modbus-tcp://) passes nothing to address 0 and cannot change the rate, so a new module cannot be commissioned here. Use rfc2217:// or a local port</translation>
    </message>
</context>
</TS>
