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
</context>
</TS>
